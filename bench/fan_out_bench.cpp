// The fan-out of one batch to a full table: a GM and 10 or 50 players, one connection each, on
// worlds of 2,000, 20,000 and 50,000 documents. The batch is the same whatever the world's size:
// a token move, or a player renaming the actor they own (in a game system whose actors list
// their languages). It is applied once, untimed; each iteration tells every session what it
// changed, as the world thread does after a commit. A fan-out should cost what the batch and
// its readers make it cost, so each batch's times should stay level across the world sizes.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "table_world.hpp"
#include "json/json.hpp"
#include "server/session/outbox.hpp"
#include "server/session/session_table.hpp"
#include "server/systems/systems.hpp"
#include "server/world/apply.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

// The writers take what was queued every so many fan-outs, untimed, so that no queue grows
// past its limit.
constexpr int fan_outs_per_drain = 100;

const SessionUser bench_gm{bench_id("gm", 0), "Gamemaster", Role::gm};
// Player 0 is `bench_player`, who owns every tenth token and the first actor; the others own none.
const std::string players_actor = bench_id("hero", 0);

std::vector<SessionUser> table_users(int players) {
  std::vector<SessionUser> users{bench_gm, bench_player};
  for (int p = 1; p < players; ++p) users.push_back(SessionUser{bench_id("player", p), "Player", Role::player});
  return users;
}

std::shared_ptr<const GameSystem> system_with_languages() {
  auto system = std::make_shared<GameSystem>();
  system->manifest.id = "bench";
  system->manifest.languages = LanguageSource{"details.languages", "details.custom", {"Comprehend Languages"}};
  system->any_type = true;
  return system;
}

boost::asio::awaitable<void> take_everything(std::shared_ptr<Outbox> outbox) {
  while (auto frame = co_await next_frame(*outbox)) benchmark::DoNotOptimize(frame->text().data());
}

// A world of `size` documents with the table seated: a GM and `players` players.
struct SeatedTable {
  int players;
  int size;
  BenchWorld bench;
  boost::asio::io_context writers;

  SeatedTable(int players, int size)
      : players(players), size(size), bench("fan-out-bench", table_users(players), [&](WorldWriter& writer) {
          fill_table_world(writer, size - 1);
          Document actor{players_actor, DocKind::actor, std::string("character"), {},
                         *json::parse(R"({"name":"Hero","details":{"languages":["Elvish","Dwarvish"]}})"), {}, 1};
          actor.ownership.default_level = AccessLevel::observer;
          actor.ownership.users.emplace(bench_player.id, AccessLevel::owner);
          writer.add(actor);
        }) {
    bench.world.system = system_with_languages();
    for (const SessionUser& user : bench.world.members) {
      auto outbox = make_outbox(writers.get_executor());
      join_session(bench.world, user, outbox);
      boost::asio::co_spawn(writers, take_everything(outbox), boost::asio::detached);
    }
    writers.poll();
  }
};

// Seating a table of 50 at a world of 50,000 documents takes far longer than the runs timed
// there, and the benchmark library calls a benchmark several times to find how many iterations
// to run: the last table seated is kept for the next call that asks for the same.
SeatedTable& seated_table(int players, int size) {
  static std::unique_ptr<SeatedTable> kept;
  if (!kept || kept->players != players || kept->size != size) {
    kept.reset();
    kept = std::make_unique<SeatedTable>(players, size);
  }
  return *kept;
}

// Applies `op` for `bench_player` at the seated table, then times the fan-out of the batch as
// it was kept.
void fan_out(benchmark::State& state, Op op) {
  const int players = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  SeatedTable& table = seated_table(players, size);
  LiveWorld& world = table.bench.world;
  std::optional<AppliedBatch> applied;
  world.on_batch_applied = [&](LiveWorld&, const AppliedBatch& batch) { applied = batch; };
  if (!apply_changes(world, bench_player, std::string("b"), {std::move(op)}, Origin::submit, false) || !applied)
    std::abort();
  world.on_batch_applied = {};

  int fan_outs = 0;
  for (auto _ : state) {
    {
      WriterWakes wakes;
      broadcast_applied(world, *applied);
    }
    if (++fan_outs % fan_outs_per_drain == 0) {
      state.PauseTiming();
      table.writers.restart();
      table.writers.poll();
      state.ResumeTiming();
    }
  }
  table.writers.restart();
  table.writers.poll();
  state.SetLabel("1 GM + " + std::to_string(players) + " players, " + std::to_string(size) + " documents");
}

void BM_FanOutTokenMove(benchmark::State& state) {
  json::Value patch = json::Value::object();
  patch["x"] = 300;
  fan_out(state, UpdateOp{bench_id("tok", 0), 0, std::move(patch), std::nullopt});
}

void BM_FanOutActorRename(benchmark::State& state) {
  json::Value patch = json::Value::object();
  patch["name"] = "Hero the Second";
  fan_out(state, UpdateOp{players_actor, 0, std::move(patch), std::nullopt});
}

// Each table size and world size once, both batches at it before the next is seated.
[[maybe_unused]] const bool registered = [] {
  for (int players : {10, 50}) {
    for (int size : {2'000, 20'000, 50'000}) {
      for (auto [name, batch] : {std::pair{"BM_FanOutTokenMove", &BM_FanOutTokenMove}, std::pair{"BM_FanOutActorRename", &BM_FanOutActorRename}})
        benchmark::RegisterBenchmark(name, batch)->ArgNames({"players", "docs"})->Args({players, size})->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
