// The built-in install and the pack writers on a real application state: a copy of the shipped
// game systems in a temporary folder, real pack files, the `sqlite3` shell as outside reader.
#include "server/packs/pack_writers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "server/packs/pack_file.hpp"
#include "server/packs/pack_test_support.hpp"
#include "server/systems/pack_rows.hpp"
#include "testing/captured_log.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::pack_doc;
using testing::sqlite3_shell;

// What builtin_source_text gives for version 6.0.5 and revision 1. It has to match the version and
// revision in the bundled dnd5e folder, so raising either one there means changing this text too.
const std::string shipped_source = "Built-in \u00b7 SRD 5.1 / 5.2 \u00b7 dnd5e 6.0.5 \u00b7 r1";

// A fresh data folder and a private copy of the dnd5e system for one test. The paths are built
// from root, so root has to stay declared first; state comes last and is released before the
// folder object is destroyed.
struct BuiltinPacks : ::testing::Test {
  test_support::ScratchFolder root{"builtin"};
  fs::path systems = root.path / "systems";
  fs::path data = root.path / "data";
  AppStatePtr state;

  void SetUp() override {
    fs::create_directories(systems);
    // Tests delete, repack and edit content files, so they work on a copy and leave the source
    // tree as it was. Without the recursive option fs::copy would skip the content subfolder.
    fs::copy(fs::path(KESTU_SOURCE_DIR) / "bundle/systems/dnd5e", systems / "dnd5e", fs::copy_options::recursive);
    open();
  }
  void TearDown() override { state.reset(); }
  // Also serves as a server restart: the old state is let go before the same data folder is opened
  // again. It returns void because ASSERT_TRUE can't be used in a function that returns a value.
  void open() {
    state.reset();
    auto opened = open_app_state(data, systems, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    state = *opened;
  }
  // The database is held only until this returns, so a test can call the writers again while it
  // walks the result. A failed listing is reported as a test failure and gives an empty vector.
  std::vector<PackRow> rows() {
    auto held = state->db.hold();
    auto packs = list_packs(held.connection);
    EXPECT_TRUE(packs);
    return packs ? *packs : std::vector<PackRow>{};
  }
  // Inode and modification time: a file written again changes at least one.
  std::pair<ino_t, std::int64_t> stamp(std::string_view id) {
    struct stat info {};
    ::stat(pack_file_path(data, id).c_str(), &info);
    // Seconds and nanoseconds are joined into one number, 2 s and 5 ns giving 2000000005, so a
    // second write within the same second still shows.
    return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  void set_revision(int revision) {
    const fs::path index = systems / "dnd5e/content/index.json";
    std::ifstream in(index);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find("\"revision\": 1");
    ASSERT_NE(at, std::string::npos);
    // The searched text, quotes and space included, is 13 characters long. The index must hold
    // revision 1 spelled exactly so; after set_revision(2) the text is gone and another call fails
    // at the assertion.
    text.replace(at, 13, "\"revision\": " + std::to_string(revision));
    std::ofstream(index) << text;
  }
};

TEST_F(BuiltinPacks, ShippedContentInstallsThreePacksCountedFromTheWrittenFiles) {
  install_builtin_packs(*state);
  auto packs = rows();
  ASSERT_EQ(packs.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& pack : packs) {
    ids.push_back(pack.id);
    EXPECT_EQ(pack.source, shipped_source);
    EXPECT_EQ(pack.system, "dnd5e");
    EXPECT_FALSE(pack.world_id);
    EXPECT_EQ(pack.grp, "SRD 5.1 (2014)");
    EXPECT_EQ(pack.players, pack.id != "dnd5e.monsters");
    const fs::path file = pack_file_path(data, pack.id);
    // Folders and child entries are left out of a row's count, so the query leaves them out as
    // well. The shell ends its output with a newline, hence the one added to the expected number.
    EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM entries WHERE parent IS NULL AND kind <> 'folder'"),
              std::to_string(pack.entries) + "\n");
    EXPECT_EQ(sqlite3_shell(file, "PRAGMA integrity_check"), "ok\n");
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"dnd5e.items", "dnd5e.monsters", "dnd5e.spells"}));
}

// Four installs on one data folder: the first fills it, the second follows a reopen and must leave
// the files alone, the third finds one file gone, the fourth finds a new source text.
TEST_F(BuiltinPacks, AnUnchangedSecondRunWritesNothingANewRevisionRewritesAllAMissingFileAloneReturns) {
  install_builtin_packs(*state);
  const auto items = stamp("dnd5e.items"), spells = stamp("dnd5e.spells");
  open();
  install_builtin_packs(*state);
  EXPECT_EQ(stamp("dnd5e.items"), items);
  EXPECT_EQ(stamp("dnd5e.spells"), spells);

  // The row stays and still has the current source text, so the lost file is the sole reason to
  // install this pack again.
  fs::remove(pack_file_path(data, "dnd5e.spells"));
  install_builtin_packs(*state);
  EXPECT_TRUE(fs::exists(pack_file_path(data, "dnd5e.spells")));
  EXPECT_EQ(stamp("dnd5e.items"), items);

  set_revision(2);
  const auto monsters = stamp("dnd5e.monsters");
  install_builtin_packs(*state);
  for (const auto& pack : rows()) EXPECT_EQ(pack.source, "Built-in \u00b7 SRD 5.1 / 5.2 \u00b7 dnd5e 6.0.5 \u00b7 r2");
  EXPECT_NE(stamp("dnd5e.items"), items);
  EXPECT_NE(stamp("dnd5e.monsters"), monsters);
}

TEST_F(BuiltinPacks, AContentFileWithABlankLineIsSkippedTheOthersInstall) {
  const fs::path spells = systems / "dnd5e/content/spells.jsonl.gz";
  // Two line ends make a blank line whether or not the content already ended with one. The doubled
  // backslashes leave \n for Python to read, as the shell keeps a backslash before n inside double
  // quotes. The whole text is read before the file is opened for writing.
  const std::string script = "import gzip,sys; p=sys.argv[1]; t=gzip.open(p).read(); gzip.open(p,'wb').write(t+b'\\n\\n')";
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\" '" + spells.string() + "'").c_str()), 0);
  install_builtin_packs(*state);
  std::vector<std::string> ids;
  for (const auto& pack : rows()) ids.push_back(pack.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"dnd5e.items", "dnd5e.monsters"}));
  EXPECT_FALSE(fs::exists(pack_file_path(data, "dnd5e.spells")));
}

// The row's id matches a shipped pack but its source is an import's. Both the source text and the
// single entry x must survive, which shows that neither row nor file was replaced.
TEST_F(BuiltinPacks, AnImportedPackWithABuiltInIdIsLeftAlone) {
  PackRow imported{"dnd5e.spells", "My spells", "Item", "dnd5e", std::nullopt, "Foundry: mine", std::nullopt, 0, true, 1};
  ASSERT_TRUE(publish_pack(*state, imported, {pack_doc("x", DocKind::item, "{}")}));
  install_builtin_packs(*state);
  for (const auto& pack : rows()) {
    if (pack.id != "dnd5e.spells") continue;
    EXPECT_EQ(pack.source, "Foundry: mine");
  }
  EXPECT_EQ(sqlite3_shell(pack_file_path(data, "dnd5e.spells"), "SELECT id FROM entries"), "x\n");
}

TEST_F(BuiltinPacks, EightWritersOfOnePackLeaveAFileAndARowThatAgree) {
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 8; ++writer)
    writers.emplace_back([this, writer] {
      std::vector<Document> docs;
      // Writer 0 publishes 1 document, writer 1 publishes 4, and so on up to 22 for writer 7.
      // Since no two counts are equal, a file from one writer beside a row from another would show
      // as a mismatch, whichever writer comes last.
      for (int i = 0; i <= writer * 3; ++i) docs.push_back(pack_doc("d" + std::to_string(i), DocKind::item, "{}"));
      PackRow row{"shared", "Shared", "Item", std::nullopt, std::nullopt, "Foundry: race", std::nullopt, 0, true, 1};
      EXPECT_TRUE(publish_pack(*state, row, docs));
    });
  for (auto& writer : writers) writer.join();
  const fs::path file = pack_file_path(data, "shared");
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA integrity_check"), "ok\n");
  auto packs = rows();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM entries"), std::to_string(packs[0].entries) + "\n");
}

// A content file that is missing, or a packs folder taken by a file, stops that pack's install
// as a storage failure: logged once with the failing step, the other packs still tried.
TEST_F(BuiltinPacks, StorageFailuresAreLoggedWithTheirStepAndTheRestInstalls) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string logged;
    int failures;
    std::vector<std::string> rows_after;
  };
  // The cases share one state and run in this order. The first leaves items and spells installed;
  // the second then takes away their files while the monsters content is still missing, so three
  // packs fail. The two rows stay, because a failed install doesn't remove the row it found.
  const Case cases[] = {
      {"missing content file", [&] { fs::remove(systems / "dnd5e/content/monsters.jsonl.gz"); },
       "reading " + (systems / "dnd5e/content/monsters.jsonl.gz").string() + ": No such file or directory (os error 2)",
       1, {"dnd5e.items", "dnd5e.spells"}},
      {"packs folder taken by a file",
       [&] {
         fs::remove_all(data / "packs");
         std::ofstream(data / "packs") << "not a folder";
       },
       "creating " + (data / "packs").string() + ": ", 3, {"dnd5e.items", "dnd5e.spells"}},
  };
  for (const Case& c : cases) {
    c.break_it();
    test_support::CapturedLog log;
    install_builtin_packs(*state);
    EXPECT_EQ(log.count("storage failure"), c.failures) << c.name;
    EXPECT_TRUE(log.holds("built-in pack not installed: pack=")) << c.name;
    EXPECT_TRUE(log.holds(c.logged)) << c.name;
    std::vector<std::string> ids;
    for (const auto& pack : rows()) ids.push_back(pack.id);
    EXPECT_EQ(ids, c.rows_after) << c.name;
  }

  // The failure itself, as install_builtin_pack gives it.
  json::Value spec = json::Value::object();
  spec["name"] = "monsters";
  // The monsters content file is still gone from the first case, and reading it fails before the
  // blocked packs folder matters. The error holds the system's text alone; the step and path
  // appear in the log line.
  auto failed = install_builtin_pack(*state, systems / "dnd5e/content", "dnd5e", "dnd5e.monsters", spec, shipped_source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::storage);
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

// The second save lacks gear, so its row and file must go. The extra pack shares the system and
// the id prefix but stays, because its source doesn't start with "Built system". The lower-case
// kind "actor" is stored as "Item", and the title loses its outer spaces.
TEST_F(BuiltinPacks, SavingABuiltSystemDropsItsPacksItNoLongerHas) {
  BuiltSystemPacks built{"homebrew", "  Home Brew ", "2", {}};
  built.packs.push_back({"foes", "Foes", "actor", {pack_doc("a", DocKind::actor, "{}")}});
  built.packs.push_back({"gear", "Gear", "Actor", {}});
  ASSERT_TRUE(save_built_system_packs(*state, built));
  PackRow other{"homebrew.extra", "Extra", "Item", "homebrew", std::nullopt, "Foundry: x", std::nullopt, 0, true, 1};
  ASSERT_TRUE(publish_pack(*state, other, {}));
  built.packs.pop_back();
  ASSERT_TRUE(save_built_system_packs(*state, built));
  std::vector<std::string> ids;
  for (const auto& pack : rows()) {
    ids.push_back(pack.id);
    if (pack.id == "homebrew.foes") {
      EXPECT_EQ(pack.kind, "Item");
      EXPECT_EQ(pack.source, "Built system \u00b7 Home Brew 2");
      EXPECT_EQ(pack.grp, "Home Brew");
      EXPECT_EQ(pack.entries, 1);
    }
  }
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"homebrew.extra", "homebrew.foes"}));
  EXPECT_FALSE(fs::exists(pack_file_path(data, "homebrew.gear")));
}

}  // namespace
}  // namespace kestu::server
