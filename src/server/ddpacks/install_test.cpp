/*
 * Builds small Dungeondraft packs in memory, installs them with import_ddpack into a scratch data
 * folder and checks the returned Pack, the error text and what is left on disk. InstallTest owns
 * that folder, and its install helper writes the pack file under data/in, so whatever appears
 * under data/ddpacks comes from the installer. One table covers what a single pack may contain;
 * separate tests cover a refusal, a reinstall, a failing rename and a stop request. The last test
 * calls read_tags directly and needs no folder.
 */
#include "server/ddpacks/install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "server/ddpacks/pck_test_writer.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::PckFile;
using testing::png_bytes;
using testing::webp_bytes;

// The stray blanks and commas are deliberate: name and author must come out trimmed as "Forest"
// and "Ann", and the keywords split at the commas with blank pieces dropped, giving "trees" and
// "oak".
const std::string forest_json = R"({"id":"forest","name":" Forest ","author":" Ann ","version":"2.0","keywords":"trees, , oak ,"})";

struct Installed {
  fs::path data;
  ApiResult<Pack> result;
};

class InstallTest : public ::testing::Test {
 protected:
  test_support::ScratchFolder scratch{"install"};
  // Initialized from scratch, so it must stay declared after it.
  fs::path data = scratch.path;

  // Writes the files as one pack and installs it. The name matters to the expected messages: a
  // pack that fails before its own name is known is reported under its file name, as in
  // "f.dungeondraft_pack: no pack.json inside".
  ApiResult<Pack> install(const std::vector<PckFile>& files, std::string name = "f.dungeondraft_pack",
                                           const InstallControl& control = {}) {
    fs::path pack = data / "in" / name;
    testing::write_file(pack, testing::pck_bytes(files));
    return import_ddpack(data, pack, control);
  }
  // The folder is named after the pack's id, not after its display name or the pack file.
  fs::path installed(std::string_view id) { return data / "ddpacks" / std::string(id); }
};


// Each case installs one pack into an emptied data folder. A case with a failure text must fail
// with exactly that message; the others must install, read back from disk and then pass their own
// check, if they have one.
TEST_F(InstallTest, EdgeCasesOfOnePack) {
  struct Case {
    std::string name;
    std::vector<PckFile> files;
    std::string failure;                         // empty: installs
    std::function<void(const Pack&)> check = {};
  };
  // Traced through the naming rules: "Trees" becomes the kind "trees", "Oak" stays as the folder,
  // and "Big_Oak-01.PNG" becomes the name "Big Oak 01". The upper-case extension must not keep the
  // picture out.
  const std::string oak = "res://packs/forest/textures/Trees/Oak/Big_Oak-01.PNG";
  // Some expectations are easy to misread. The refusal text has two blanks before "Ann" because it
  // carries the author untrimmed. In "id mismatch" the id is "other" while the picture lies under
  // packs/forest, so no picture belongs to the pack. In "double extension" both ".json" endings
  // go, leaving "Forest". The Godot case holds six texture entries but reports 3, as the ".import"
  // companions are not counted.
  const std::vector<Case> cases = {
      {"permission false",
       {{"res://packs/forest.json", R"({"id":"forest","name":"Forest","author":" Ann","allow_3rd_party_mapping_software_to_read":false})"},
        {"res://packs/forest/textures/a.png", png_bytes()}},
       "Forest by  Ann: its author doesn't allow other mapping software to read it, so it wasn't imported"},
      {"permission null",
       {{"res://packs/forest.json", R"({"id":"forest","allow_3rd_party_mapping_software_to_read":null})"},
        {"res://packs/forest/textures/a.png", png_bytes()}},
       "", [](const Pack& p) { EXPECT_EQ(p.name, "forest"); }},
      {"empty id from the entry name",
       {{"res://packs/Forest.json", R"({"id":"","name":"F"})"}, {"res://packs/Forest/textures/a.png", png_bytes()}},
       "", [](const Pack& p) { EXPECT_EQ(p.id, "Forest"); }},
      {"double extension",
       {{"res://packs/Forest.json.json", "{}"}, {"res://packs/Forest/textures/a.png", png_bytes()}},
       "", [](const Pack& p) { EXPECT_EQ(p.id, "Forest"); }},
      {"long id", {{"res://packs/x.json", R"({"id":")" + std::string(65, 'a') + R"("})"}},
       "f.dungeondraft_pack: " + std::string(65, 'a') + " is not a usable pack id"},
      {"dotted id", {{"res://packs/x.json", R"({"id":"a.b"})"}}, "f.dungeondraft_pack: a.b is not a usable pack id"},
      {"no pack json", {{"res://packs/forest/x.json", "{}"}}, "f.dungeondraft_pack: no pack.json inside"},
      {"trailing comma",
       {{"res://packs/forest.json", R"({"id":"forest","keywords":"a",  })"}, {"res://packs/forest/textures/a.png", png_bytes()}},
       "", [](const Pack& p) { EXPECT_EQ(p.keywords, std::vector<std::string>{"a"}); }},
      {"not json", {{"res://packs/forest.json", "<html>"}},
       "f.dungeondraft_pack: its pack.json can't be read (expected value at line 1 column 1)"},
      {"byte-order mark",
       {{"res://packs/forest.json", "\xEF\xBB\xBF" + std::string(forest_json)}, {"res://packs/forest/textures/a.png", png_bytes()}},
       "", [](const Pack& p) {
         // The mark in front of the JSON is tolerated here, in a pack's own file; the reader of
         // installed records refuses it.
         EXPECT_EQ(p.name, "Forest");
         EXPECT_EQ(p.author, "Ann");
         EXPECT_EQ(p.keywords, (std::vector<std::string>{"trees", "oak"}));
       }},
      {"id mismatch",
       {{"res://packs/forest.json", R"({"id":"other","name":"Other"})"}, {"res://packs/forest/textures/a.png", png_bytes()}},
       "Other: no pictures Kestu can show inside"},
      {"godot textures",
       {{"res://packs/forest.json", forest_json},
        {"res://packs/forest/textures/a.stex", "GDST"}, {"res://packs/forest/textures/a.stex.import", "x"},
        {"res://packs/forest/textures/b.stex", "GDST"}, {"res://packs/forest/textures/b.stex.import", "x"},
        {"res://packs/forest/textures/c.stex", "GDST"}, {"res://packs/forest/textures/c.stex.import", "x"}},
       "Forest: no pictures Kestu can show inside (3 Godot-converted textures)"},
      {"bytes decide",
       {{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/a.png", webp_bytes()},
        {"res://packs/forest/textures/b.png", "GDST\x01\x02\x03\x04\x05\x06\x07\x08\x09"},
        {"res://packs/forest/other/c.png", png_bytes()}},
       "", [&](const Pack& p) {
         // The content decides, not the extension: a.png holds WebP bytes and is kept, b.png holds
         // none of a picture's bytes and counts as the one skipped. The picture under other/ is
         // outside textures/ and is neither installed nor counted. The size check is an ASSERT
         // because the next line indexes the list.
         ASSERT_EQ(p.assets.size(), 1u);
         EXPECT_EQ(p.assets[0].file, "textures/a.png");
         EXPECT_EQ(p.skipped, 1u);
         EXPECT_EQ(p.bytes, webp_bytes().size());
       }},
      {"names, kinds, folders, thumbnails and tags",
       {{"res://packs/forest.json", forest_json},
        {oak, png_bytes()},
        {"res://packs/forest/textures/rock.png", png_bytes()},
        // MD5 of the picture's full table path names its thumbnail.
        {"res://packs/forest/thumbnails/" "a1f065f2075870616c81f7784ee307f3" ".png", png_bytes()},
        {"res://packs/forest/data/default.dungeondraft_tags",
         R"({"tags":{"Wood":["textures/rock.png","res://textures/rock.png"],"Big":["textures/rock.png"],"Full":["res://packs/forest/textures/rock.png"]}})"}},
       "", [&](const Pack& p) {
         // The pack lists the oak before the rock, yet the rock comes first here, so the order of
         // the assets is not that of the pack's entries.
         ASSERT_EQ(p.assets.size(), 2u);
         const PackAsset& rock = p.assets[0];
         EXPECT_EQ(rock.file, "textures/rock.png");
         // The rock lies directly under textures/, so there is no folder to take a kind from.
         EXPECT_EQ(rock.kind, "");
         EXPECT_EQ(rock.folder, "");
         EXPECT_EQ(rock.name, "rock");
         EXPECT_EQ(rock.tags, (std::vector<std::string>{"Big", "Wood"}));
         const PackAsset& big = p.assets[1];
         EXPECT_EQ(big.kind, "trees");
         EXPECT_EQ(big.folder, "Oak");
         EXPECT_EQ(big.name, "Big Oak 01");
         EXPECT_EQ(big.thumb, "thumbnails/a1f065f2075870616c81f7784ee307f3.png");
         EXPECT_FALSE(rock.thumb);
       }},
      {"unsafe entries skipped",
       {{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/a.png", png_bytes()},
        {"res://packs/forest/textures/../../escape.png", png_bytes()},
        {"res://packs/forest/textures/../x.stex", "GDST"},
        {std::string("res://packs/forest/textures/n\0.png", 34), png_bytes()}},
       "", [&](const Pack& p) {
         // The two ".." paths and the name with a NUL byte are dropped without being counted as
         // skipped. The explicit length 34 is needed to keep that NUL, since a plain literal would
         // end at "n".
         EXPECT_EQ(p.assets.size(), 1u);
         EXPECT_EQ(p.skipped, 0u);
         EXPECT_FALSE(fs::exists(data / "ddpacks" / "escape.png"));
         EXPECT_FALSE(fs::exists(data / "escape.png"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases use the id "forest", so a pack left by an earlier case would break the check that
    // a failed install leaves no such folder.
    fs::remove_all(data);
    auto result = install(c.files);
    if (!c.failure.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.failure);
      // Nothing installed, no temporary folder left.
      EXPECT_FALSE(fs::exists(installed("forest")));
      EXPECT_FALSE(fs::exists(data / "ddpacks" / ".forest.part"));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    auto record = read_pack_record(installed(result->id));
    ASSERT_TRUE(record) << "the record reads back";
    // Comparing the JSON texts compares the members of the pack and its assets in one step.
    EXPECT_EQ(write_pack_record(*record), write_pack_record(*result));
    // The record must not name a file that was never written.
    for (const PackAsset& asset : result->assets) {
      EXPECT_TRUE(fs::exists(installed(result->id) / asset.file)) << asset.file;
      if (asset.thumb) {
        EXPECT_TRUE(fs::exists(installed(result->id) / *asset.thumb));
      }
    }
    // A case without a check holds an empty std::function, and calling that would throw.
    if (c.check) c.check(*result);
  }
}

// Stricter than the same refusal in the table: not even the ddpacks folder may be created. With
// neither name nor author in the JSON, the message falls back to the id and leaves out the "by"
// part.
TEST_F(InstallTest, PermissionRefusalWritesNothing) {
  auto result = install({{"res://packs/forest.json", R"({"id":"forest","allow_3rd_party_mapping_software_to_read":false})"},
                         {"res://packs/forest/textures/a.png", png_bytes()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "forest: its author doesn't allow other mapping software to read it, so it wasn't imported");
  EXPECT_FALSE(fs::exists(data / "ddpacks"));
}

// The second pack has the same id but another picture. The old picture must be gone, which shows
// that the folders are swapped and not merged, and neither helper folder may remain.
TEST_F(InstallTest, ReinstallReplacesTheWholeFolder) {
  ASSERT_TRUE(install({{"res://packs/forest.json", forest_json},
                       {"res://packs/forest/textures/old.png", png_bytes()}}));
  auto again = install({{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/new.png", png_bytes()}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(fs::exists(installed("forest") / "textures/old.png"));
  EXPECT_TRUE(fs::exists(installed("forest") / "textures/new.png"));
  EXPECT_FALSE(fs::exists(data / "ddpacks" / ".forest.old"));
  EXPECT_FALSE(fs::exists(data / "ddpacks" / ".forest.part"));
}

// The new pack is fully unpacked before the rename fails, so this covers the last moment at which
// the installed pack could be lost.
TEST_F(InstallTest, AFailedRenameKeepsTheInstalledPack) {
  ASSERT_TRUE(install({{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/old.png", png_bytes()}}));
  InstallControl control;
  // Only the rename that would put the new folder in place fails. Other renames really happen, so
  // an old folder moved aside beforehand has to be moved back for the checks below to hold.
  control.rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename() == ".forest.part") return std::make_error_code(std::errc::permission_denied);
    std::error_code error;
    fs::rename(from, to, error);
    return error;
  };
  auto failed = install({{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/new.png", png_bytes()}},
                        "f.dungeondraft_pack", control);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Permission denied")) << failed.error().message;
  EXPECT_TRUE(fs::exists(installed("forest") / "textures/old.png"));
  // The record is checked as well as the picture, since a folder without a valid record no longer
  // counts as an installed pack.
  auto record = read_pack_record(installed("forest"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->assets[0].file, "textures/old.png");
}

// The flag is already set when the install starts, which makes the outcome independent of thread
// timing. A stopped install counts as a failure and leaves neither the pack nor its partial
// folder.
TEST_F(InstallTest, AStopRequestEndsBetweenEntries) {
  std::atomic<bool> stop{true};
  auto stopped = install({{"res://packs/forest.json", forest_json}, {"res://packs/forest/textures/a.png", png_bytes()}},
                         "f.dungeondraft_pack", InstallControl{.stop = &stop, .rename = {}});
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(fs::exists(data / "ddpacks" / ".forest.part"));
  EXPECT_FALSE(fs::exists(installed("forest")));
}

// The rejected texts are an empty one, a wrong top-level type, a wrong type for "tags", a repeated
// "tags" member and text after the end of the JSON. Each gives an empty result and not an error.
TEST(ReadTags, UnreadableTagsGiveNoTags) {
  for (std::string_view text : {"", "[]", R"({"tags":1})", R"({"tags":{},"tags":{}})", R"({"tags":{}} x)"})
    EXPECT_TRUE(read_tags(text).empty()) << text;
  auto tags = read_tags(R"({"tags":{"b":["res://res://x"],"a":["x","x"]},"other":1})");
  EXPECT_EQ(tags["x"], (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kestu::server
