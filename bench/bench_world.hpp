#pragma once
// A running world for the benchmarks under the world lock: documents written once into a real
// world.sqlite in a scratch folder, then loaded as a launch loads them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/world/live_world.hpp"
#include "server/world/world_db.hpp"
#include "testing/fixtures.hpp"

namespace kestu::bench {

// Sixteen characters, unique per stem and number: "tok0000000000012".
inline std::string bench_id(std::string_view stem, int n) {
  std::string number = std::to_string(n);
  return std::string(stem) + std::string(16 - stem.size() - number.size(), '0') + number;
}

// Writes documents into the world file and counts them, so a filler can stop at a size.
struct WorldWriter {
  server::Database& db;
  int made = 0;

  void add(const server::Document& doc) {
    (void)server::upsert_document(db, doc);
    ++made;
  }
};

struct BenchWorld {
  test_support::ScratchFolder folder;
  server::LiveWorld world;

  // `fill` writes the documents in one transaction; `users` are the world's players.
  BenchWorld(std::string_view tag, std::vector<server::SessionUser> users, const std::function<void(WorldWriter&)>& fill)
      : folder(tag), world(open(folder.path / "world.sqlite", std::move(users), fill)) {}

  static server::LiveWorld open(const std::filesystem::path& file, std::vector<server::SessionUser> users,
                                const std::function<void(WorldWriter&)>& fill) {
    auto db = server::open_world_db(file);
    if (!db) std::abort();
    WorldWriter writer{*db};
    {
      auto transaction = server::begin_transaction(*db);
      fill(writer);
      (void)server::commit(*transaction);
    }
    // Every document written must be a row of its own: the ids must not collide.
    auto count = server::query_optional(*db, "SELECT COUNT(*) FROM documents",
                                        [](server::Row row) { return server::integer_column(row, 0); });
    if (!count || !*count || **count != writer.made) std::abort();
    auto loaded = server::load_world("", std::move(*db));
    if (!loaded) std::abort();
    return server::assemble_live_world(server::WorldRow{}, nullptr, std::move(users), std::move(*loaded));
  }
};

// The autosave task runs a passive checkpoint once a second, outside the world lock. A brisk
// table (ten clients, each dragging and dropping a few times a second) sends about a hundred
// batches in that second, so the benches checkpoint once per hundred batches, untimed: without
// it the log of a bench grows without bound, which the server's never does.
constexpr int batches_per_checkpoint = 100;

inline void checkpoint_now_and_then(benchmark::State& state, BenchWorld& bench, int batch) {
  if (batch % batches_per_checkpoint != 0) return;
  state.PauseTiming();
  (void)server::checkpoint_outside_lock(bench.world.checkpointer);
  state.ResumeTiming();
}

}  // namespace kestu::bench
