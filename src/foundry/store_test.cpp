/*
 * Checks the reading of Foundry's LevelDB stores against real ones that a Node process writes, or
 * holds open, in scratch folders. Tests that read a store first point TMPDIR at a folder of their
 * own, then compare what was read with what was written and look at what the read left behind.
 * Entry parsing and child ordering need no files: entries go straight into an in-memory store.
 * Writing or holding a store needs `node` on the path.
 */
#include "foundry/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundry/test_support.hpp"

namespace kestu::foundry {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::StoreEntries;

// Reads go to a temporary folder of the test's own, so that what they leave can be seen.
struct PrivateTemp {
  // As a member it outlives the destructor's body, so TMPDIR is restored before this folder is
  // removed.
  ScratchFolder temp{"tmp"};
  std::string saved;
  PrivateTemp() {
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    ::setenv("TMPDIR", temp.path.c_str(), 1);
  }
  ~PrivateTemp() {
    if (saved.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved.c_str(), 1);
  }
  // Names of the top-level entries only, in no fixed order, so tests compare their number or
  // emptiness.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path)) names.push_back(entry.path().filename().string());
    return names;
  }
};

// nested(3) is "[[[]]]": valid JSON whose depth is exactly the number given.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The key forms that matter: the collection ends at the second '!', so "!journal!a!b" gives
// document "a!b" and "!!x" an empty collection name. "actors!x" lacks the leading '!' and
// "!settings" the second one, so neither is a document. The newline after 2 must not spoil its
// value.
const StoreEntries key_table_entries{
    {"!actors!abc", R"({"name":"A"})"},
    {"!actors.items!abc.def", "{}"},
    {"actors!x", "{}"},
    {"!settings", "{}"},
    {"!!x", "1"},
    {"!journal!a!b", "2\n"},
};

// Both maps are ordered, so equal contents give equal text and one string comparison covers names,
// keys and values.
std::string describe(const FoundryCollections& collections) {
  std::string out;
  for (const auto& [name, documents] : collections)
    for (const auto& [key, value] : documents) out += fmt::format("[{}|{}|{}]", name, key, json::write(value));
  return out;
}

TEST(Store, LogOnlyAndCompactedStoresReadAlikeByTheKeyTable) {
  ScratchFolder scratch{"store-keys"};
  PrivateTemp temp;
  const std::string expected = R"([|x|1][actors|abc|{"name":"A"}][actors.items|abc.def|{}][journal|a!b|2])";
  for (bool compact : {false, true}) {
    fs::path folder = scratch.path / (compact ? "compacted" : "log");
    ASSERT_TRUE(testing::write_store(folder, key_table_entries, compact));
    bool has_table = false;
    for (const auto& entry : fs::directory_iterator(folder)) has_table |= entry.path().extension() == ".ldb";
    EXPECT_EQ(has_table, compact) << "the fixture must hold the form it is named after";

    auto store = read_leveldb_pack(folder);
    ASSERT_TRUE(store) << fmt_foundry_error(store.error());
    EXPECT_EQ(describe(store->collections), expected) << folder;
    // The two keys that name no document are passed over, not reported as unreadable.
    EXPECT_TRUE(store->unreadable_keys.empty());
  }
  EXPECT_TRUE(temp.leftovers().empty());
}

TEST(Store, UnreadableValuesAreLeftOutAndTheirKeysReturned) {
  ScratchFolder scratch{"store-bad"};
  PrivateTemp temp;
  fs::path folder = scratch.path / "db";
  // The two nested values sit on either side of the limit: store_value_max_depth itself is still
  // taken, one level more is refused.
  ASSERT_TRUE(testing::write_store(folder,
                                   {{"!actors!deep", nested(store_value_max_depth + 1)},
                                    {"!actors!edge", nested(store_value_max_depth)},
                                    {"!actors!good", "{}"},
                                    {"!actors!text", "not json"}},
                                   false));
  auto store = read_leveldb_pack(folder);
  ASSERT_TRUE(store) << fmt_foundry_error(store.error());
  // Unreadable entries are listed by their full raw key, while the collections below hold only the
  // part after the second '!'.
  EXPECT_EQ(store->unreadable_keys, (std::vector<std::string>{"!actors!deep", "!actors!text"}));
  const auto& actors = store->collections.at("actors");
  EXPECT_TRUE(actors.contains("good"));
  EXPECT_TRUE(actors.contains("edge"));
  EXPECT_EQ(actors.size(), 2u);
}

// Names and bytes of a folder's entries as one string, so a file added, removed or changed makes
// two fingerprints differ.
std::string folder_fingerprint(const fs::path& folder) {
  std::string out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  // Directory iteration has no fixed order; without sorting, an untouched folder could give two
  // different strings.
  std::ranges::sort(files);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out += file.filename().string() + ":" + bytes.str() + "\n";
  }
  return out;
}

TEST(Store, StoreHeldByARunningProcessReadsCompletelyAndStaysUntouched) {
  ScratchFolder scratch{"store-held"};
  PrivateTemp temp;
  fs::path folder = scratch.path / "db";
  StoreEntries entries;
  // Doubled braces are fmt's escape: i = 7 gives key "!actors!actor07" with value {"n":7}.
  for (int i = 0; i < 50; ++i) entries.emplace_back(fmt::format("!actors!actor{:02}", i), fmt::format(R"({{"n":{}}})", i));
  ASSERT_TRUE(testing::write_store(folder, entries, false));
  // A folder among the store's files must not make the copy fail.
  fs::create_directory(folder / "subfolder");

  // Started before the first fingerprint, since opening a store changes its files. Declared after
  // the scratch folder, it is destroyed first, so the process has ended before its files are
  // removed.
  testing::HeldStore holder(folder);
  ASSERT_TRUE(holder.ready());
  std::string before = folder_fingerprint(folder);
  auto store = read_leveldb_pack(folder);
  ASSERT_TRUE(store) << fmt_foundry_error(store.error());
  EXPECT_EQ(store->collections.at("actors").size(), 50u);
  EXPECT_EQ(folder_fingerprint(folder), before);
  EXPECT_TRUE(temp.leftovers().empty());
}

TEST(Store, FoldersPlantedAtTheNextNamesReceiveNothing) {
  ScratchFolder scratch{"store-planted"};
  PrivateTemp temp;
  fs::path folder = scratch.path / "db";
  ASSERT_TRUE(testing::write_store(folder, {{"!actors!a", "{}"}}, true));
  // Whatever this process's counter stands at, the next names are taken by someone else: an
  // open folder and a link to a folder elsewhere.
  fs::path elsewhere = scratch.path / "elsewhere";
  fs::create_directory(elsewhere);
  std::vector<fs::path> planted;
  // Covers the counter as long as this process has made fewer than 300 copies before this test.
  for (int n = 0; n < 300; ++n) {
    fs::path name = temp.temp.path / fmt::format("kestu-foundry-{}-{}", ::getpid(), n);
    if (n % 2 == 0) {
      // The mode is set by a separate chmod because the umask would narrow the one
      // create_directory gives.
      fs::create_directory(name);
      ::chmod(name.c_str(), 0777);
    } else {
      fs::create_directory_symlink(elsewhere, name);
    }
    planted.push_back(name);
  }
  auto store = read_leveldb_pack(folder);
  ASSERT_TRUE(store) << fmt_foundry_error(store.error());
  EXPECT_EQ(store->collections.at("actors").size(), 1u);
  for (const auto& name : planted) {
    // is_empty would follow the link; the folder all links share is checked once after the loop.
    if (fs::is_symlink(name)) continue;
    EXPECT_TRUE(fs::is_empty(name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // An equal count means the read's own copy is gone and the planted names are still there.
  EXPECT_EQ(temp.leftovers().size(), planted.size());
}

// The id of a process that has ended: no process runs under it now.
pid_t ended_process_id() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child; until then it would stay a zombie whose id still counts as an
  // existing process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(Store, LeftoverCopiesOfEndedProcessesAreRemoved) {
  ScratchFolder scratch{"store-leftovers"};
  PrivateTemp temp;
  const pid_t ended = ended_process_id();
  const fs::path leftover = temp.temp.path / fmt::format("kestu-foundry-{}-3", ended);
  // Built with a subfolder and a file, so only a recursive removal clears it.
  fs::create_directories(leftover / "db");
  std::ofstream(leftover / "db" / "000005.ldb") << "a copied table";
  // Left alone: the copies of running processes (this one, and the first process of all), names
  // of another form, and a link or a plain file under a leftover's name.
  const fs::path elsewhere = scratch.path / "elsewhere";
  fs::create_directories(elsewhere / "keep");
  const fs::path link = temp.temp.path / fmt::format("kestu-foundry-{}-4", ended);
  fs::create_directory_symlink(elsewhere, link);
  const fs::path file = temp.temp.path / fmt::format("kestu-foundry-{}-5", ended);
  std::ofstream(file) << "a file";
  std::vector<fs::path> kept{link, file};
  // Process 1 usually belongs to another user, so it must count as running even where this process
  // may not signal it.
  for (const std::string& name : {fmt::format("kestu-foundry-{}-0", ::getpid()), std::string("kestu-foundry-1-0"),
                                  fmt::format("kestu-foundry-{}-x", ended), fmt::format("kestu-foundry-{}", ended),
                                  fmt::format("kestu-world-{}-0", ended)}) {
    kept.push_back(temp.temp.path / name);
    fs::create_directory(kept.back());
  }

  remove_leftover_private_copies();
  EXPECT_FALSE(fs::exists(leftover));
  // symlink_status looks at the link itself; plain exists would follow it and test the target.
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST(Store, MissingStoresAndFailures) {
  ScratchFolder scratch{"store-missing"};
  PrivateTemp temp;
  FoundryManifest world{scratch.path, {}, {}, json::Value::object(), PackageKind::world};
  auto absent = open_world_collection(world, "actors");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->collections.empty());

  // Now the folder exists but has no CURRENT, which still counts as an empty store.
  fs::create_directories(scratch.path / "data/actors");
  auto no_current = open_world_collection(world, "actors");
  ASSERT_TRUE(no_current);
  EXPECT_TRUE(no_current->collections.empty());

  // The same folder read directly is an error: only open_world_collection treats a missing store
  // as empty.
  auto direct = read_leveldb_pack(scratch.path / "data/actors");
  ASSERT_FALSE(direct);
  EXPECT_NE(fmt_foundry_error(direct.error()).find(": cannot read LevelDB: "), std::string::npos);
  EXPECT_TRUE(temp.leftovers().empty());

  // A name that leads out of the data folder must be an error, not an empty store.
  EXPECT_FALSE(open_world_collection(world, "../outside"));
}

TEST(Store, EmbeddedChildrenAreDirectChildrenBySort) {
  FoundryStore store;
  // "abc.def.ghi" is a grandchild and "abcd.x" only shares the parent's first letters, so both
  // must be left out. The text "100" is no number and sorts as 0, like the missing sort.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"!actors.items!abc.def", R"({"sort":200})"},
           {"!actors.items!abc.xyz", R"({"name":"no sort"})"},
           {"!actors.items!abc.aaa", R"({"sort":-5})"},
           {"!actors.items!abc.txt", R"({"sort":"100"})"},
           {"!actors.items!abc.def.ghi", R"({"sort":0})"},
           {"!actors.items!abcd.x", R"({"sort":0})"},
           {"!actors.items!abc.neg", R"({"sort":-0.0})"},
       })
    ASSERT_EQ(add_store_entry(store, key, value), EntryOutcome::added);
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : embedded_children(store.collections, "actors.items", "abc")) keys.push_back(key);
  // The sort values run -5, -0, 0, 0, 200: -0 comes before 0, and the tie between "abc.txt" and
  // "abc.xyz" falls back to key order.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"abc.aaa", "abc.neg", "abc.txt", "abc.xyz", "abc.def"}));
  EXPECT_TRUE(embedded_children(store.collections, "actors.effects", "abc").empty());
}

}  // namespace
}  // namespace kestu::foundry
