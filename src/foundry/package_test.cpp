/*
 * Runs the package functions against real folder trees built in a scratch folder for each test.
 * The trees mix well-formed packages with odd ones: folders or pipes in place of files, broken
 * JSON, and paths that climb out. Expected values are mostly full lists in exact order, so the
 * sorting rules are checked along with the contents. The tests rely on mkfifo and therefore on a
 * POSIX system.
 */
#include "foundry/package.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "foundry/files.hpp"
#include "foundry/test_support.hpp"

namespace kestu::foundry {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_file;

// A pack folder counts when it holds CURRENT.
void make_pack(const fs::path& folder) { write_file(folder / "CURRENT", "MANIFEST-000001\n"); }

// Covers which manifest decides the kind and how the failures differ: no regular manifest file
// gives the "is not a Foundry world" message, an unreadable one an IoFailure, and bad JSON a
// message that starts with the manifest's name.
TEST(Package, DetectTellsTheKindByManifestFile) {
  ScratchFolder scratch{"pkg-detect"};
  write_file(scratch.path / "both/world.json", R"({"id":"w"})");
  write_file(scratch.path / "both/module.json", R"({"id":"m"})");
  // Creates a folder that is itself called world.json, so the name exists but is not a regular
  // file.
  fs::create_directories(scratch.path / "folder-manifest/world.json");
  write_file(scratch.path / "array/world.json", "[1,2]");
  write_file(scratch.path / "broken/system.json", "{nope");
  ::mkfifo((scratch.path / "fifo-world.json").c_str(), 0600);
  fs::create_directories(scratch.path / "fifo");
  ::mkfifo((scratch.path / "fifo/world.json").c_str(), 0600);

  auto both = detect_foundry_package(scratch.path / "both");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, PackageKind::world);

  // A folder as manifest, a FIFO as manifest and a path that does not exist must all give the same
  // message.
  for (std::string_view name : {"folder-manifest", "fifo", "missing"}) {
    auto none = detect_foundry_package(scratch.path / name);
    ASSERT_FALSE(none) << name;
    EXPECT_EQ(fmt_foundry_error(none.error()),
              path_text(scratch.path / name) + " is not a Foundry world, system or module");
  }
  // Asked for directly, a FIFO manifest is refused at once rather than waited on.
  auto fifo = read_foundry_manifest(scratch.path / "fifo", PackageKind::world);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(std::holds_alternative<IoFailure>(fifo.error()));

  // Valid JSON that is not an object still counts as a manifest. The accessors then have to yield
  // empty values instead of failing.
  auto array = detect_foundry_package(scratch.path / "array");
  ASSERT_TRUE(array);
  EXPECT_EQ(world_summary(*array).title, "");
  EXPECT_TRUE(package_packs(*array).empty());
  EXPECT_FALSE(manifest_id(*array));

  auto broken = detect_foundry_package(scratch.path / "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(fmt_foundry_error(broken.error()).starts_with("system.json: ")) << fmt_foundry_error(broken.error());
}

// Checks how the data and public folders follow from where a package lies, using three layouts: a
// full install, a world on its own, and a Data folder with no application beside it.
TEST(Package, DataAndPublicFolders) {
  ScratchFolder scratch{"pkg-data"};
  const fs::path install = scratch.path / "install";
  write_file(install / "Data/worlds/w/world.json", R"({"id":"w","title":"W","system":"dnd5e"})");
  fs::create_directories(install / "resources/app/public/icons");
  fs::create_directories(install / "public/icons");  // later candidate: not taken
  // The parent is called Desktop, not worlds, so no data folder may be derived, and without one
  // there is no public folder either.
  write_file(scratch.path / "Desktop/w/world.json", R"({"id":"w"})");
  write_file(scratch.path / "bare/Data/modules/m/module.json", R"({"id":"m"})");

  auto inside = detect_foundry_package(install / "Data/worlds/w");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->data_folder, install / "Data");
  EXPECT_EQ(inside->public_folder, install / "resources/app/public");
  EXPECT_EQ(world_summary(*inside).system, "dnd5e");

  auto desktop = detect_foundry_package(scratch.path / "Desktop/w");
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->data_folder);
  EXPECT_FALSE(desktop->public_folder);

  auto bare = detect_foundry_package(scratch.path / "bare/Data/modules/m");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->data_folder, scratch.path / "bare/Data");
  EXPECT_FALSE(bare->public_folder);
}

// One manifest with twelve pack entries, of which five may survive. The others fail on their path,
// on a folder without CURRENT, on an empty or absent name, or by not being an object.
TEST(Package, PackPathsLabelsGroupsAndOrder) {
  ScratchFolder scratch{"pkg-packs"};
  const fs::path module = scratch.path / "modules/m";
  write_file(module / "module.json", R"({
    "id": "m", "title": "M", "version": "2",
    "packFolders": [{"name": "  Monsters ", "packs": ["beasts"],
                     "folders": [{"name": "Undead", "packs": ["zombies", "twice"]}]},
                    {"name": "Other", "packs": ["twice"]}],
    "packs": [
      {"name": "zombies", "label": "Zombies", "type": "Actor", "ownership": {"PLAYER": "OBSERVER"}},
      {"name": "beasts", "label": "beasts", "path": "./packs/beasts", "system": ""},
      {"name": "Beasts2", "label": "Beasts", "path": "././packs/Beasts2"},
      {"name": "twice", "path": "packs/twice", "label": ""},
      {"name": "nolabel", "path": "packs/nolabel"},
      {"name": "escape", "path": "../outside"},
      {"name": "escape2", "path": "packs/../../outside"},
      {"name": "rooted", "path": "/tmp"},
      {"name": "single", "path": "packs/single.db"},
      {"name": ""}, 7, {"label": "no name"}
    ]})");
  for (auto name : {"zombies", "beasts", "Beasts2", "twice", "nolabel"}) make_pack(module / "packs" / name);
  make_pack(scratch.path / "outside");
  // Here the declared path is a plain file, so there can be no CURRENT beneath it and the pack is
  // left out.
  write_file(module / "packs/single.db", "{}");

  auto manifest = detect_foundry_package(module);
  ASSERT_TRUE(manifest);
  auto packs = package_packs(*manifest);
  std::vector<std::string> labels, names;
  for (const auto& p : packs) labels.push_back(p.label), names.push_back(p.name);
  // Byte order puts the empty label first and capitals before small letters. "twice" has an empty
  // label, which is kept, while "nolabel" has none and falls back to its name.
  EXPECT_EQ(labels, (std::vector<std::string>{"", "Beasts", "Zombies", "beasts", "nolabel"}));
  EXPECT_EQ(names, (std::vector<std::string>{"twice", "Beasts2", "zombies", "beasts", "nolabel"}));
  EXPECT_EQ(packs[0].group, "Other");  // named in two folders: the last assignment wins
  EXPECT_EQ(packs[2].group, "Monsters / Undead");
  EXPECT_EQ(packs[2].player_ownership, "OBSERVER");
  EXPECT_EQ(packs[2].doc_type, "Actor");
  EXPECT_EQ(packs[3].group, "Monsters");
  // The leading "./" is removed before the join; otherwise the folder would compare as a different
  // path.
  EXPECT_EQ(packs[3].folder, module / "packs/beasts");
  // An empty system stays distinct from an absent one, which the next check covers.
  EXPECT_EQ(packs[3].system, "");
  EXPECT_FALSE(packs[4].system);
  EXPECT_FALSE(packs[4].group);

  auto summary = read_package(*manifest);
  EXPECT_EQ(summary.version, "2");
  EXPECT_FALSE(summary.system);
  EXPECT_EQ(summary.packs.size(), 5u);
}

// Both scans over one Data folder. Folder names and titles sort differently on purpose, so that an
// order taken from the folder names would fail.
TEST(Package, ScansListWorldsAndPackagesInOrder) {
  ScratchFolder scratch{"pkg-scan"};
  const fs::path data = scratch.path / "Data";
  write_file(data / "worlds/b/world.json", R"({"id":"b","title":"Beta"})");
  write_file(data / "worlds/a/world.json", R"({"id":"a","title":"Alpha","packs":[{"name":"p"}]})");
  make_pack(data / "worlds/a/packs/p");
  // Broken JSON: the scan has to pass over this world and still return the others.
  write_file(data / "worlds/broken/world.json", "{");
  write_file(data / "systems/s/system.json", R"({"id":"s","title":"Sys","packs":[{"name":"p"}]})");
  make_pack(data / "systems/s/packs/p");
  write_file(data / "modules/z/module.json", R"({"id":"z","title":"Zed","packs":[{"name":"p"}]})");
  make_pack(data / "modules/z/packs/p");
  write_file(data / "modules/y/module.json", R"({"id":"y","title":"Yak","packs":[{"name":"p"}]})");
  make_pack(data / "modules/y/packs/p");
  // The title "A" would come first among the modules, but its only pack has no folder, so the
  // module must not appear at all.
  write_file(data / "modules/nopack/module.json", R"({"id":"n","title":"A","packs":[{"name":"gone"}]})");

  std::vector<std::string> titles;
  // The same worlds are reached from the Data folder, from the worlds folder and from a single
  // world's own folder.
  for (const auto& w : scan_worlds(data)) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(scan_worlds(data / "worlds").size(), 2u);
  EXPECT_EQ(scan_worlds(data / "worlds/a").size(), 1u);
  EXPECT_TRUE(scan_worlds(data / "worlds/broken").empty());

  std::vector<std::string> packages;
  for (const auto& p : scan_packages(data)) packages.push_back(p.title);
  // Systems, then modules, then worlds, so Alpha comes last despite its title. Beta declares no
  // packs and is left out.
  EXPECT_EQ(packages, (std::vector<std::string>{"Sys", "Yak", "Zed", "Alpha"}));
  EXPECT_EQ(scan_packages(data / "systems/s").size(), 1u);
  // For a system, the summary repeats the package's own id as its system.
  EXPECT_EQ(scan_packages(data / "systems/s")[0].system, "s");
}

// Resolves references against a Data folder and a public folder, then repeats two lookups for a
// world that has neither.
TEST(Package, LocateFilesAndMissingModules) {
  ScratchFolder scratch{"pkg-locate"};
  const fs::path install = scratch.path / "install";
  write_file(install / "Data/worlds/w/world.json", "{}");
  // Written with goblin-2 before goblin-1, while the wildcard cases expect the smaller name.
  write_file(install / "Data/worlds/w/tokens/goblin-2.webp", "2");
  write_file(install / "Data/worlds/w/tokens/goblin-1.webp", "1");
  // Also matches "goblin*", but "-" sorts before "s", so goblin-1.webp still wins there. With
  // "goblins*" the star stands for nothing and the folder itself is the result.
  fs::create_directories(install / "Data/worlds/w/tokens/goblins");
  write_file(install / "public/icons/svg/mystery-man.svg", "<svg/>");
  // A plain file under modules does not count as an installed module, so fileonly is reported.
  write_file(install / "Data/modules/fileonly", "not a folder");
  fs::create_directories(install / "Data/modules/present");
  ::mkfifo((install / "Data/worlds/w/pipe.webp").c_str(), 0600);
  // Four steps up from Data/worlds/w lead exactly to this file. It exists, so the climbing
  // reference has to be refused for its path and not for want of a target.
  write_file(scratch.path / "secret.png", "s");

  auto manifest = detect_foundry_package(install / "Data/worlds/w");
  ASSERT_TRUE(manifest);
  struct Case { std::string reference; std::optional<fs::path> found; };
  const fs::path world = install / "Data/worlds/w";
  const Case cases[] = {
      {"worlds/w/tokens/goblin-1.webp", world / "tokens/goblin-1.webp"},
      {"//worlds/w/tokens/goblin-2.webp", world / "tokens/goblin-2.webp"},
      {"icons/svg/mystery-man.svg", install / "public/icons/svg/mystery-man.svg"},
      {"/icons/svg/mystery-man.svg", install / "public/icons/svg/mystery-man.svg"},
      {"worlds/w/tokens/goblin*.webp", world / "tokens/goblin-1.webp"},
      {"worlds/w/tokens/goblin*", world / "tokens/goblin-1.webp"},
      {"worlds/w/tokens/goblins*", world / "tokens/goblins"},
      {"worlds/w/tokens/orc*.webp", std::nullopt},
      {"worlds/w/pipe.webp", std::nullopt},
      {"worlds/w/../../../../secret.png", std::nullopt},
      {"worlds/w/tokens", std::nullopt},
  };
  // The icon cases are absent under Data and must be found by the second lookup in the public
  // folder. The reference is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(locate_foundry_file(*manifest, c.reference), c.found) << c.reference;

  struct ModuleCase { std::string reference; std::optional<std::string> missing; };
  const ModuleCase modules[] = {
      {"modules/foo/a.png", "foo"},       {"/modules/foo/a.png", "foo"}, {"modules/fileonly/a.png", "fileonly"},
      {"modules/present/a.png", std::nullopt}, {"modules//a.png", std::nullopt}, {"modules/../a.png", std::nullopt},
      {"worlds/foo/a.png", std::nullopt},
  };
  for (const auto& c : modules) EXPECT_EQ(missing_module(*manifest, c.reference), c.missing) << c.reference;

  write_file(scratch.path / "Desktop/w/world.json", "{}");
  auto loose = detect_foundry_package(scratch.path / "Desktop/w");
  ASSERT_TRUE(loose);
  // The file does exist below Desktop, but without a data folder there is no root to search from.
  EXPECT_FALSE(locate_foundry_file(*loose, "w/world.json"));
  // Without a data folder nothing can be said about installed modules, so none is reported.
  EXPECT_FALSE(missing_module(*loose, "modules/foo/a.png"));
}

}  // namespace
}  // namespace kestu::foundry
