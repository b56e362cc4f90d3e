// A neighbour's wait while the GM snapshots a running world of 50,000 documents: one player
// moves a token every few milliseconds, each move a batch through the world thread, and the
// worst wait of a move is taken in three windows of each iteration:
//   - `snapshot`: snapshot_running_world as the server takes it (the world thread writes the
//     texts kept in memory, the copy is read on a connection of its own);
//   - `held`: the copy taken on the world's own connection with the world thread held
//     throughout, as snapshots were taken before;
//   - `quiet`: no snapshot, for as long as the `snapshot` window lasted.
// Counters: the worst wait of all windows of a kind, the median of each window's worst and the
// 99th percentile of all its waits (ms), their ratios to the quiet ones, and the median length
// of each kind of copy (ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_state.hpp"
#include "server/catalogue/worlds.hpp"
#include "server/session/bodies.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/apply.hpp"
#include "server/world/world_db.hpp"
#include "table_world.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;
using Clock = std::chrono::steady_clock;

constexpr auto move_pause = std::chrono::milliseconds(4);  // a token dragged across the map

// One move of the neighbour: when it was sent and how long it took to be applied.
struct Move {
  Clock::time_point sent;
  Clock::duration wait;
};

// The neighbour, on a thread of its own: moves one token back and forth until stopped.
struct Neighbour {
  AppState& state;
  SessionUser user;
  std::string token;
  std::mutex mutex;
  std::vector<Move> moves;
  std::atomic<bool> stop = false;
  std::atomic<bool> failed = false;
  std::thread thread;

  Neighbour(AppState& app, SessionUser who, std::string token_id)
      : state(app), user(std::move(who)), token(std::move(token_id)) {
    thread = std::thread([this] {
      boost::asio::io_context runtime;
      boost::asio::co_spawn(runtime, play(), boost::asio::detached);
      runtime.run();
    });
  }
  ~Neighbour() {
    stop = true;
    thread.join();
  }

  boost::asio::awaitable<void> play() {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int n = 0; !stop; ++n) {
      std::vector<Op> ops{UpdateOp{token, 0, *json::parse(n % 2 ? R"({"x":100})" : R"({"x":300})"), std::nullopt}};
      const Clock::time_point sent = Clock::now();
      auto applied = co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) {
        return live ? apply_changes(*live, user, std::nullopt, std::move(ops), Origin::submit, false)
                    : std::unexpected(std::string("no world"));
      });
      const Clock::time_point done = Clock::now();
      if (!applied) failed = true;
      {
        std::lock_guard lock(mutex);
        moves.push_back(Move{sent, done - sent});
      }
      pause.expires_after(move_pause);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }

  // The waits of the moves under way during [begin, end] (ms); waits until the last of them is
  // back.
  std::vector<double> waits_ms(Clock::time_point begin, Clock::time_point end) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!moves.empty() && moves.back().sent > end) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex);
    std::vector<double> waits;
    for (const Move& move : moves)
      if (move.sent <= end && move.sent + move.wait >= begin)
        waits.push_back(std::chrono::duration<double, std::milli>(move.wait).count());
    moves.clear();
    return waits;
  }
};

// One kind of window: each window's worst wait, and every wait of all of them.
struct Windows {
  std::vector<double> worst;
  std::vector<double> waits;

  void add(const std::vector<double>& window) {
    worst.push_back(window.empty() ? 0.0 : *std::max_element(window.begin(), window.end()));
    waits.insert(waits.end(), window.begin(), window.end());
  }
};

double worst_of(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

double quantile_of(std::vector<double> values, double quantile) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1))];
}

double median_of(std::vector<double> values) { return quantile_of(std::move(values), 0.5); }

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The snapshot as it was taken before: flushed and copied on the world's own connection,
// the world thread held throughout.
ApiResult<SnapshotRow> snapshot_holding_the_world(AppState& state) {
  return test_support::run([&]() -> boost::asio::awaitable<ApiResult<SnapshotRow>> {
    AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
    co_return co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) -> ApiResult<SnapshotRow> {
      flush_bodies(*live, true);
      return take_snapshot(state.db.connection, world_path(state.data, live->world.id), live->world.id, live->db,
                           "Held", "manual");
    });
  }());
}

void forget(AppState& state, const std::string& world, const ApiResult<SnapshotRow>& taken) {
  if (!taken) throw std::runtime_error(taken.error().message);
  auto hold = state.db.hold();
  (void)delete_snapshot(state.db.connection, world_path(state.data, world), taken->id);
}

void checkpoint(AppState& state) {
  auto checkpointer = test_support::run(on_world_thread(
      state, [](std::optional<LiveWorld>& live) { return live ? live->checkpointer : nullptr; }));
  (void)checkpoint_outside_lock(checkpointer);
}

void BM_NeighbourWaitDuringSnapshot(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BenchState server{"snapshot-bench", catalogue_routes()};
  const std::string gm = server.add_user("gm", true);
  const std::string world = server.add_world("Big", "generic", gm);
  write_table_world(world_path(server.state->data, world) / "world.sqlite", size);
  if (!test_support::run(launch_world(*server.state, world))) throw std::runtime_error("not launched");
  AppState& app = *server.state;

  // Per kind of window: the neighbour's waits; per copy: its length.
  Windows quiet, taken, held;
  std::vector<double> taken_ms, held_ms;
  {
    Neighbour neighbour(app, SessionUser{gm, "gm", Role::gm}, bench_id("tok", 0));
    for (auto _ : state) {
      Clock::time_point begin = Clock::now();
      auto snapshot = test_support::run(snapshot_running_world(app, "Taken", "manual"));
      Clock::time_point end = Clock::now();
      taken_ms.push_back(ms_since(begin));
      taken.add(neighbour.waits_ms(begin, end));
      forget(app, world, snapshot);
      checkpoint(app);

      const Clock::duration window = end - begin;
      begin = Clock::now();
      std::this_thread::sleep_for(window);
      quiet.add(neighbour.waits_ms(begin, Clock::now()));
      checkpoint(app);

      begin = Clock::now();
      auto held_snapshot = snapshot_holding_the_world(app);
      end = Clock::now();
      held_ms.push_back(ms_since(begin));
      held.add(neighbour.waits_ms(begin, end));
      forget(app, world, held_snapshot);
      checkpoint(app);
    }
    if (neighbour.failed) state.SkipWithError("a move was refused");
  }
  // The worst of all windows, the median of the windows' worst, and the 99th percentile of all
  // waits: on a busy machine a single window may catch a stall of the machine's own.
  const double quiet_worst = worst_of(quiet.worst), quiet_median = median_of(quiet.worst);
  const double quiet_p99 = quantile_of(quiet.waits, 0.99);
  state.counters["quiet_worst_ms"] = quiet_worst;
  state.counters["quiet_median_ms"] = quiet_median;
  state.counters["quiet_p99_ms"] = quiet_p99;
  for (const auto& [name, windows] : {std::pair{"snapshot", &taken}, std::pair{"held", &held}}) {
    const std::string kind = name;
    state.counters[kind + "_worst_ms"] = worst_of(windows->worst);
    state.counters[kind + "_median_ms"] = median_of(windows->worst);
    const double p99 = quantile_of(windows->waits, 0.99);
    state.counters[kind + "_p99_ms"] = p99;
    state.counters[kind + "_vs_quiet_worst"] = worst_of(windows->worst) / quiet_worst;
    state.counters[kind + "_vs_quiet_median"] = median_of(windows->worst) / quiet_median;
    state.counters[kind + "_vs_quiet_p99"] = p99 / quiet_p99;
  }
  state.counters["snapshot_copy_ms"] = median_of(taken_ms);
  state.counters["held_copy_ms"] = median_of(held_ms);
  state.SetLabel(std::to_string(size) + " documents");
}
BENCHMARK(BM_NeighbourWaitDuringSnapshot)->Arg(50'000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
