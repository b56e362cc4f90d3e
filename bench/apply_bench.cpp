// The cost of one batch under the world lock (a token move, a batch of 20 token updates, and
// sixteen moves committed together or one at a time) on a world of 20,000 documents kept in a real world.sqlite, and the loading part
// of a launch for worlds of 20,000 and 50,000 documents.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "table_world.hpp"
#include "json/json.hpp"
#include "server/world/apply.hpp"
#include "server/world/world_db.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

constexpr int world_size = 20'000;

struct ApplyWorld : BenchWorld {
  explicit ApplyWorld(int size = world_size)
      : BenchWorld("apply-bench", {bench_player}, [size](WorldWriter& writer) { fill_table_world(writer, size); }) {}
};

UpdateOp move_op(int token, int step) {
  json::Value patch = json::Value::object();
  patch["x"] = 100 + step % 500;
  patch["y"] = 200 + step % 300;
  return UpdateOp{bench_id("tok", token), 0, std::move(patch), std::nullopt};
}

void BM_ApplyTokenMove(benchmark::State& state) {
  ApplyWorld bench;
  int step = 0;
  for (auto _ : state) {
    auto result = apply_changes(bench.world, bench_player, std::string("b"), {move_op(0, ++step)}, Origin::submit, false);
    if (!result) state.SkipWithError(result.error().c_str());
    checkpoint_now_and_then(state, bench, step);
  }
  state.SetLabel("player moves one token");
}
BENCHMARK(BM_ApplyTokenMove)->Unit(benchmark::kMicrosecond);

void BM_ApplyTwentyOpBatch(benchmark::State& state) {
  ApplyWorld bench;
  int step = 0;
  for (auto _ : state) {
    std::vector<Op> ops;
    ++step;
    for (int t = 0; t < 20; ++t) ops.push_back(move_op(t * 10, step));
    auto result = apply_changes(bench.world, bench_player, std::string("b"), std::move(ops), Origin::submit, false);
    if (!result) state.SkipWithError(result.error().c_str());
    checkpoint_now_and_then(state, bench, step);
  }
  state.SetLabel("player moves 20 tokens in one batch");
}
BENCHMARK(BM_ApplyTwentyOpBatch)->Unit(benchmark::kMicrosecond);

// A turn of the world thread under load: sixteen one-move batches of one player, committed
// as one group (argument 1) or one at a time as before groups (argument 0).
void BM_ApplyMovesTogether(benchmark::State& state) {
  constexpr int batches = 16;
  const bool grouped = state.range(0) != 0;
  ApplyWorld bench;
  int step = 0;
  int applied = 0;
  for (auto _ : state) {
    ++step;
    std::vector<GroupedBatch> group;
    for (int t = 0; t < batches; ++t) group.push_back(GroupedBatch{&bench_player, "b", {move_op(t * 10, step)}});
    if (grouped) {
      apply_batch_group(bench.world, group, Origin::submit, false,
                        [&](std::size_t, const BatchFailure& failure) { state.SkipWithError(failure.text.c_str()); });
    } else {
      for (GroupedBatch& batch : group) {
        auto result = apply_batch(bench.world, *batch.user, std::move(batch.batch), std::move(batch.ops), Origin::submit, false);
        if (!result) state.SkipWithError(result.error().text.c_str());
      }
    }
    for (int t = 0; t < batches; ++t) checkpoint_now_and_then(state, bench, ++applied);
  }
  state.SetItemsProcessed(state.iterations() * batches);
  state.SetLabel(grouped ? "16 one-move batches, one commit" : "16 one-move batches, a commit each");
}
BENCHMARK(BM_ApplyMovesTogether)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a launch does after the locks are taken: open world.sqlite and load every document
// into the running world. Freeing the previous world happens after the locks; it is left
// out of the timing.
void BM_LoadWorld(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  ApplyWorld bench(size);
  const auto file = bench.folder.path / "world.sqlite";
  for (auto _ : state) {
    auto db = open_world_db(file);
    if (!db) state.SkipWithError(db.error().message.c_str());
    auto loaded = load_world("", std::move(*db));
    if (!loaded) state.SkipWithError(loaded.error().message.c_str());
    std::optional<LiveWorld> live;
    live.emplace(assemble_live_world(WorldRow{}, nullptr, {bench_player}, std::move(*loaded)));
    if (live->docs.size() != bench.world.docs.size()) state.SkipWithError("documents missing");
    state.PauseTiming();
    live.reset();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(size) + " documents");
}
BENCHMARK(BM_LoadWorld)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
