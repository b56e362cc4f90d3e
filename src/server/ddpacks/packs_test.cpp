// The installed-pack list read from the records in <data>/ddpacks: its order, and what it
// passes over.
#include "server/ddpacks/packs.hpp"

#include <gtest/gtest.h>

#include "server/ddpacks/pck_test_writer.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Writes only the record, not the picture it names, since the list is built from records alone.
// The folder name doubles as the id, which lets a test compare ids with folder names.
void install_record(const fs::path& data, std::string folder, std::string name) {
  Pack pack;
  pack.id = folder;
  pack.name = std::move(name);
  pack.assets.push_back(PackAsset{.file = "textures/a.png", .kind = "", .name = "a", .folder = "", .tags = {}, .thumb = {}});
  testing::write_file(data / "ddpacks" / folder / "index.json", write_pack_record(pack));
}

std::vector<std::string> names_of(const PackList& packs) {
  std::vector<std::string> names;
  for (const Pack& pack : packs) names.push_back(pack.name);
  return names;
}

TEST(LoadDdpacks, SortsByLowerCasedNameKeepingTheListingOrderOfEqualNames) {
  struct Case {
    std::vector<std::string> names;  // installed in folders p0, p1, ...
    std::vector<std::string> listed;
  };
  // In plain byte order "Banana" would come before "apple", so the first case fails if the names
  // are not lower-cased.
  const Case cases[] = {
      {{"Banana", "apple"}, {"apple", "Banana"}},
      // The lower-cased é sorts after z.
      {{"Éclair", "Zebra"}, {"Zebra", "Éclair"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    test_support::ScratchFolder data{"ddpack-list"};
    for (std::size_t i = 0; i < c.names.size(); ++i) install_record(data.path, "p" + std::to_string(i), c.names[i]);
    EXPECT_EQ(names_of(load_ddpacks(data.path)), c.listed);
  }
}

// The six names alternate between "alpha" and "Alpha" and share one sort key, so the sort must not
// move them at all. Sorting by the raw name would group the spellings.
TEST(LoadDdpacks, EqualNamesKeepTheFolderListingsOrder) {
  test_support::ScratchFolder data{"ddpack-list"};
  for (int i = 0; i < 6; ++i) install_record(data.path, "p" + std::to_string(i), i % 2 ? "Alpha" : "alpha");
  // The order in which a directory is listed is not specified, so the expected order is read from
  // the same folder and not written down.
  std::vector<std::string> listing;
  for (const auto& entry : fs::directory_iterator(data.path / "ddpacks"))
    listing.push_back(entry.path().filename().string());
  std::vector<std::string> ids;
  for (const Pack& pack : load_ddpacks(data.path)) ids.push_back(pack.id);
  EXPECT_EQ(ids, listing);
}

// Covers a folder whose record is broken JSON, a plain file where a folder is expected and a
// folder without a record. None of them may hide the valid pack or cause an error.
TEST(LoadDdpacks, PassesOverWhatIsNoInstalledPack) {
  test_support::ScratchFolder data{"ddpack-list"};
  EXPECT_TRUE(load_ddpacks(data.path).empty());  // no ddpacks folder at all
  install_record(data.path, "good", "Good");
  testing::write_file(data.path / "ddpacks" / "broken" / "index.json", "{");
  testing::write_file(data.path / "ddpacks" / "plain-file", "{}");
  fs::create_directories(data.path / "ddpacks" / ".uploads");
  EXPECT_EQ(names_of(load_ddpacks(data.path)), std::vector<std::string>{"Good"});
}

}  // namespace
}  // namespace kestu::server
