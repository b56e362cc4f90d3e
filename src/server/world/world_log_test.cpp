// The world's log under commits that never stop and under bursts with pauses between them:
// the checkpointer that a long log wakes keeps world.sqlite-wal near its bound, where passive
// checkpoints alone let it grow with every commit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "server/world/test_world.hpp"

namespace kestu::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The worlds this test opens get a short bound, so that many of them go through the log.
struct ShortLogBound {
  ShortLogBound() { ::setenv("KESTU_TEST_WORLD_LOG_MIB", "16", 1); }
  ~ShortLogBound() { ::unsetenv("KESTU_TEST_WORLD_LOG_MIB"); }
  ShortLogBound(const ShortLogBound&) = delete;
  ShortLogBound& operator=(const ShortLogBound&) = delete;
};

struct CommitShape {
  const char* name;
  int commits_per_burst;
  int rows_per_commit;
  std::chrono::milliseconds pause;  // after each burst: the load's shape, nothing waits on it
};

TEST(WorldLog, StaysWithinItsBoundUnderSteadyAndBurstyCommits) {
  const CommitShape shapes[] = {
      {"steady: one small commit after another", 1, 1, 0ms},
      {"bursty: bursts of larger commits, a pause after each", 300, 6, 20ms},
  };
  const ShortLogBound short_bound;
  const std::uint64_t bound = world_log_bound();
  ASSERT_EQ(bound, std::uint64_t{16} * 1024 * 1024);
  const std::string body(3000, 'x');  // about a page a row
  constexpr std::uint64_t page = 4096;
  for (const CommitShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempFolder folder;
    const fs::path file = folder.path / "world.sqlite";
    auto db = open_world_db(file);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(execute_batch(*db, "CREATE TABLE filler(id INTEGER PRIMARY KEY, body TEXT)"));
    auto loaded = load_world("LogWorld00000001", std::move(*db));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->checkpointer);
    Database& writer = loaded->db;
    const fs::path log_file = file.string() + "-wal";

    std::uint64_t written = 0;
    std::uint64_t largest = 0;
    std::int64_t row = 0;
    // Eight times the bound goes through the log.
    while (written < 8 * bound) {
      for (int c = 0; c < shape.commits_per_burst; ++c) {
        auto transaction = begin_transaction(writer, TransactionKind::immediate);
        ASSERT_TRUE(transaction) << transaction.error().message;
        for (int r = 0; r < shape.rows_per_commit; ++r) {
          auto stored = execute(writer, "INSERT OR REPLACE INTO filler(id, body) VALUES (?1, ?2)", row++ % 4096, body);
          ASSERT_TRUE(stored) << stored.error().message;
        }
        auto committed = commit(*transaction);
        ASSERT_TRUE(committed) << committed.error().message;
        written += page * static_cast<std::uint64_t>(shape.rows_per_commit);
        std::error_code error;
        largest = std::max<std::uint64_t>(largest, fs::file_size(log_file, error));
        ASSERT_FALSE(error) << error.message();
      }
      if (shape.pause > 0ms) std::this_thread::sleep_for(shape.pause);
    }
    EXPECT_GT(largest, 0u);
    // The bound holds but for what commits while a checkpoint is under way, which on a loaded
    // machine may be as much again; without the restarts the log holds all that went through.
    EXPECT_LE(largest, 2 * bound) << "the log reached " << largest << " bytes";
  }
}

}  // namespace
}  // namespace kestu::server::testing
