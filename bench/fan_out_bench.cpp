// The fan-out of one token move to a full table: a GM and 10 or 50 players, one connection
// each, on a world of 5,000 documents. The move itself is applied once, untimed; each
// iteration tells every session what it changed, as the world thread does after a commit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "table_world.hpp"
#include "json/json.hpp"
#include "server/session/outbox.hpp"
#include "server/session/session_table.hpp"
#include "server/world/apply.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

constexpr int world_size = 5'000;
// The writers take what was queued every so many fan-outs, untimed, so that no queue grows
// past its limit.
constexpr int fan_outs_per_drain = 100;

const SessionUser bench_gm{bench_id("gm", 0), "Gamemaster", Role::gm};

// Player 0 is `bench_player`, who owns every tenth token; the others own none.
std::vector<SessionUser> table_users(int players) {
  std::vector<SessionUser> users{bench_gm, bench_player};
  for (int p = 1; p < players; ++p) users.push_back(SessionUser{bench_id("player", p), "Player", Role::player});
  return users;
}

boost::asio::awaitable<void> take_everything(std::shared_ptr<Outbox> outbox) {
  while (auto frame = co_await next_frame(*outbox)) benchmark::DoNotOptimize(frame->text().data());
}

void BM_FanOutTokenMove(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  const std::vector<SessionUser> users = table_users(players);
  BenchWorld bench("fan-out-bench", users, [](WorldWriter& writer) { fill_table_world(writer, world_size); });
  boost::asio::io_context writers;
  for (const SessionUser& user : users) {
    auto outbox = make_outbox(writers.get_executor());
    join_session(bench.world, user, outbox);
    boost::asio::co_spawn(writers, take_everything(outbox), boost::asio::detached);
  }
  writers.poll();

  json::Value patch = json::Value::object();
  patch["x"] = 300;
  std::vector<Op> ops{UpdateOp{bench_id("tok", 0), 0, std::move(patch), std::nullopt}};
  if (!apply_changes(bench.world, bench_player, std::string("b"), std::move(ops), Origin::submit, false)) std::abort();
  const AppliedBatch applied{bench.world.seq, bench_player.id, std::string("b"), {bench_id("tok", 0)},
                             {{bench_id("tok", 0), DocKind::token}}};

  int fan_outs = 0;
  for (auto _ : state) {
    {
      WriterWakes wakes;
      broadcast_applied(bench.world, applied);
    }
    if (++fan_outs % fan_outs_per_drain == 0) {
      state.PauseTiming();
      writers.restart();
      writers.poll();
      state.ResumeTiming();
    }
  }
  state.SetLabel("1 GM + " + std::to_string(players) + " players");
}
BENCHMARK(BM_FanOutTokenMove)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
