// The pack index with four picked fields on a 5,000-entry pack, beside the `sqlite3` shell in
// JSON mode running the same select with json_extract: compare the two figures as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/packs_api.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::server;

const fs::path& index_pack_folder() {
  static const fs::path folder = [] {
    // The process id in the name keeps two benchmark runs at the same time from writing to the
    // same folder.
    fs::path data = fs::temp_directory_path() / ("kestu-bench-packs-" + std::to_string(::getpid()));
    std::vector<Document> docs;
    for (int i = 0; i < 5000; ++i) {
      Document doc;
      doc.id = "e" + std::to_string(i);
      doc.kind = DocKind::item;
      doc.type = i % 2 ? "spell" : "weapon";
      // The sort values repeat every 97 entries: entries 1, 98 and 195 all get sort 1. Ordering by
      // sort alone would leave such ties open, which is where the name comes in as the second key
      // of the shell's query.
      doc.data = kestu::json::parse(R"({"name":"Entry )" + std::to_string(i) + R"(","sort":)" + std::to_string(i % 97) +
                                    R"(,"system":{"level":3,"school":"evo","price":{"value":12}},"img":"a.png"})")
                     .value();
      docs.push_back(std::move(doc));
    }
    (void)write_pack_file(pack_file_path(data, "bench"), docs);
    return data;
  }();
  return folder;
}

void BM_PackIndexFourFields(benchmark::State& state) {
  // These four paths are the ones that BM_SqliteShellJsonExtractFourFields extracts as a to d.
  // Change both together, or the ratio compares different work.
  const PackIndexQuery query{false, std::nullopt, std::string("system.level,system.school,system.price.value,name")};
  for (auto _ : state) {
    auto text = pack_index_text(index_pack_folder(), "bench", query);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PackIndexFourFields)->Unit(benchmark::kMillisecond);

void BM_SqliteShellJsonExtractFourFields(benchmark::State& state) {
  // The outer double quotes are for the command shell and the inner single quotes for SQL. A
  // dollar sign followed by a dot names no shell variable, so the JSON paths reach SQLite as
  // written.
  const std::string command =
      "sqlite3 -json '" + pack_file_path(index_pack_folder(), "bench").string() +
      "' \"SELECT id, kind, type, name, img, folder, json_extract(data, '$.system.level') AS a, "
      "json_extract(data, '$.system.school') AS b, json_extract(data, '$.system.price.value') AS c, "
      "json_extract(data, '$.name') AS d FROM entries WHERE parent IS NULL ORDER BY sort, name COLLATE NOCASE\"";
  for (auto _ : state) {
    std::string out;
    // Each pass starts a new process, so the figure includes starting the shell and opening the
    // file as well as the query and reading its output through the pipe.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[65536];
      while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, read);
      ::pclose(pipe);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SqliteShellJsonExtractFourFields)->Unit(benchmark::kMillisecond);

}  // namespace

// GET /api/packs and GET /api/world/content through the router on a real state: a running
// dnd5e world, its GM signed in, and 10 or 200 compendium rows (the three built-in packs among
// them). Compare the cost per row (items/s) of the two sizes: it should stay flat.
#include <map>
#include <memory>

#include <fmt/format.h>

#include "bench_state.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/systems/pack_rows.hpp"

namespace {

struct PackRowsState {
  kestu::bench::BenchState server{"packs-bench", kestu::server::pack_routes()};
  std::string gm_cookie;

  explicit PackRowsState(int rows) {
    install_builtin_packs(*server.state);
    const std::string gm = server.add_user("Gamemaster", false);
    {
      // The hold covers the listing and the inserts on the shared connection, and the block
      // releases it before the world is launched on the same server state.
      auto hold = server.state->db.hold();
      auto listed = list_packs(server.state->db.connection);
      if (!listed) throw std::runtime_error(listed.error().message);
      // Counting starts at the number of packs already installed, so rows is the total wanted:
      // with three built in, 10 adds p003 to p009 and 200 adds 197. A total at or below the
      // installed number adds nothing.
      for (int i = static_cast<int>(listed->size()); i < rows; ++i) {
        PackRow row{fmt::format("world-lore.p{:03}", i), fmt::format("Lore {:03}", i), "JournalEntry", "dnd5e",
                    std::nullopt, "Foundry: lore", i % 3 ? std::optional<std::string>("Lore") : std::nullopt,
                    40, i % 2 == 0, 1700000000};
        if (auto stored = upsert_pack(server.state->db.connection, row); !stored) throw std::runtime_error(stored.error().message);
      }
    }
    server.launch_new_world("Keep", "dnd5e", gm);
    gm_cookie = server.session_cookie(gm);
  }
};

// One state per row count, built on first use and kept until the program ends, so both routes and
// repeated calls by the library share it. If the constructor throws, the slot stays null and the
// next call tries again.
PackRowsState& pack_rows_state(int rows) {
  static std::map<int, std::unique_ptr<PackRowsState>> states;
  auto& slot = states[rows];
  if (!slot) slot = std::make_unique<PackRowsState>(rows);
  return *slot;
}

void run_pack_route(benchmark::State& state, const char* target) {
  const int rows = static_cast<int>(state.range(0));
  // Fetched before the loop, so installing packs and launching the world are not timed.
  PackRowsState& fixture = pack_rows_state(rows);
  for (auto _ : state) {
    auto response = fixture.server.call("GET", target, fixture.gm_cookie);
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    benchmark::DoNotOptimize(response.body);
  }
  // Counting a request as rows items turns the rate into a cost per row: 200 rows answered in 1 ms
  // show as 200,000 items/s.
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_BrowsePacksRoute(benchmark::State& state) { run_pack_route(state, "/api/packs"); }
BENCHMARK(BM_BrowsePacksRoute)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_WorldContentRoute(benchmark::State& state) { run_pack_route(state, "/api/world/content"); }
BENCHMARK(BM_WorldContentRoute)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
