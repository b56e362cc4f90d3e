// A world's launch as its request does it (POST /api/worlds/{id}/launch through the router,
// with the server database, migrations check, members and token library), beside
// BM_LoadWorld's loading alone, for worlds of 20,000 and 50,000 documents. No world runs
// before each launch, as when the GM picks one from the list. The world has been launched
// once before the timing, as a played world has: the first launch of a freshly written world
// also takes its snapshot and runs its one-time migrations, a cost that would otherwise weigh
// in the average by the number of iterations the library happens to pick.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_state.hpp"
#include "server/catalogue/worlds.hpp"
#include "server/world/world_db.hpp"
#include "table_world.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

void BM_LaunchWorldRequest(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BenchState server{"launch-bench", catalogue_routes()};
  const std::string admin = server.add_user("admin", true);
  const std::string cookie = server.session_cookie(admin);
  const std::string world = server.add_world("Big", "generic", admin);
  write_table_world(world_path(server.state->data, world) / "world.sqlite", size);
  const std::string target = "/api/worlds/" + world + "/launch";
  if (server.call("POST", target, cookie).status != 200 || !test_support::run(stop_world(*server.state)))
    throw std::runtime_error("the first launch failed");
  for (auto _ : state) {
    auto answer = server.call("POST", target, cookie);
    if (answer.status != 200) state.SkipWithError("not launched");
    state.PauseTiming();
    if (!test_support::run(stop_world(*server.state))) state.SkipWithError("not stopped");
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(size) + " documents");
}
BENCHMARK(BM_LaunchWorldRequest)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
