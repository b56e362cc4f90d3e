/*
 * Checks how content packs on disk become a registry. write_theme lays out small packs in a
 * temporary folder, load_content_packs scans one or two roots, and titles reads the result back as
 * a sorted list to compare. The main case changes the installed root between two scans, so its
 * steps depend on their order: the handle from the first scan has to outlive the registry it came
 * from.
 */
#include "server/content/registry.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/world/test_world.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

using testing::TempFolder;

using test_support::write_file;

// Folder name and id are separate arguments, so a pack may live in a folder named otherwise. The
// id, type and title go into the JSON unescaped and must not hold quotes or backslashes; the
// doubled braces are fmt's escape for single ones.
void write_theme(const std::filesystem::path& folder, std::string_view id, std::string_view title,
                 std::string_view type = "theme") {
  write_file(folder / "theme.css", "body{}");
  write_file(folder / "pack.json",
             fmt::format(R"({{"id":"{}","type":"{}","version":"1.0.0","title":"{}","theme":{{"css":"theme.css","modes":["dark"]}}}})",
                         id, type, title));
}

std::vector<std::string> titles(const ContentRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& pack : content_packs_by_title(registry)) out.push_back(pack->manifest.title);
  return out;
}

TEST(ContentRegistry, MissingRootsGiveAnEmptyRegistry) {
  TempFolder data;
  auto registry = load_content_packs(std::nullopt, data.path / "content");
  EXPECT_TRUE(registry.packs.empty());
  registry = load_content_packs(data.path / "nowhere", data.path / "content");
  EXPECT_TRUE(registry.packs.empty());
}

// Built-in packs come first and an installed pack of the same id hides them; folders without
// pack.json, refused manifests and work folders (dot-names) are left out.
TEST(ContentRegistry, RootsInOrderAndWhatIsLeftOut) {
  TempFolder data;
  auto builtin = data.path / "packs";
  auto installed = data.path / "content";
  write_theme(builtin / "dusk", "dusk", "Dusk (built in)");
  write_theme(builtin / "paper", "paper", "Paper");
  write_theme(installed / "dusk", "dusk", "Dusk");
  write_theme(installed / "Zeta", "zeta", "zeta");
  write_theme(installed / "compendium", "bestiary", "Bestiary", "compendium");
  write_theme(installed / ".unpack-0123456789abcdef", "ghost", "Ghost");
  // Carries the id of the built-in Paper: if dot-folders were read, the title list below would
  // show "Paper (aside)".
  write_theme(installed / ".aside-dusk", "paper", "Paper (aside)");
  std::filesystem::create_directories(installed / "no-manifest");
  write_file(installed / "loose-file", "x");

  auto registry = load_content_packs(builtin, installed);
  EXPECT_EQ(titles(registry), (std::vector<std::string>{"Dusk", "Paper", "zeta"}));
  auto dusk = find_content_pack(registry, "dusk");
  // Stops the test here on a null handle, because the next lines dereference it.
  ASSERT_TRUE(dusk);
  EXPECT_TRUE(dusk->installed);
  EXPECT_EQ(dusk->folder, installed / "dusk");
  EXPECT_FALSE(find_content_pack(registry, "paper")->installed);
  EXPECT_FALSE(find_content_pack(registry, "Dusk"));
  EXPECT_FALSE(find_content_pack(registry, "ghost"));
  EXPECT_FALSE(find_content_pack(registry, "bestiary"));

  // Removing the installed pack and rescanning brings the built-in one back; a handle taken
  // before the rescan still reads the pack it was given.
  std::filesystem::remove_all(installed / "dusk");
  registry = load_content_packs(builtin, installed);
  EXPECT_FALSE(find_content_pack(registry, "dusk")->installed);
  EXPECT_EQ(dusk->manifest.title, "Dusk");

  remove_leftover_work_folders(installed);
  EXPECT_FALSE(std::filesystem::exists(installed / ".unpack-0123456789abcdef"));
  EXPECT_FALSE(std::filesystem::exists(installed / ".aside-dusk"));
  EXPECT_TRUE(std::filesystem::exists(installed / "Zeta"));
}

TEST(ContentRegistry, TitlesSortByBytesWithPrefixesFirst) {
  TempFolder data;
  // The last title is a two-byte UTF-8 letter; its bytes lie above ASCII, so it sorts after "b".
  const std::string_view names[] = {"b", "Ab", "A", "a", "\xc3\xa9"};
  int n = 0;
  for (auto title : names) write_theme(data.path / fmt::format("p{}", n), fmt::format("p{}", n), title), ++n;
  auto registry = load_content_packs(std::nullopt, data.path);
  EXPECT_EQ(titles(registry), (std::vector<std::string>{"A", "Ab", "a", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace kestu::server
