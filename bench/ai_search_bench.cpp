// The AI search tool with its entry-text search over 20,000 entries of 2 KB text, beside
// `grep -ci` over the same texts in one file, and the part of it done under the running-world lock.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <unistd.h>

#include "server/mcp/search_test_support.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/world/world_db.hpp"

namespace {

using namespace kestu::server;

// Serves both as the world's one user and as the caller of each search, so the two must stay the
// same.
const SessionUser bench_gm{"gm00000000000000", "GM", Role::gm};

constexpr int entry_count = 20'000;

// The sentence is repeated until the text reaches 2,000 characters. The result depends on `n`
// alone, so the database and the file for grep get identical texts.
std::string entry_text(int n) {
  std::string text = "<p>";
  while (text.size() < 2000)
    text += fmt::format("The <b>caravan</b> {} passes the old mill at dusk, where lanterns flicker. ", n % 97);
  // Holds for 7, 1007 and so on up to 19007, so 20 of the 20,000 entries match. The capital W
  // means that the query "wyvern" finds them only if case is ignored.
  if (n % 1000 == 7) text += "A hidden Wyvern nest. ";
  return text + "</p>";
}

// `world` stays empty when the database can't be opened or loaded; search_for_wyvern checks for
// that before it searches.
struct SearchWorld {
  std::filesystem::path folder;
  std::optional<LiveWorld> world;
  std::filesystem::path texts;
  double grep_seconds = 0;

  SearchWorld() {
    // The process id keeps two simultaneous runs out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("kestu-search-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto db = open_world_db(folder / "world.sqlite");
    if (!db) return;
    {
      // One transaction spares a commit per entry, and its block ends before the database is moved
      // into load_world.
      auto transaction = begin_transaction(*db);
      for (int n = 0; n < entry_count; ++n) {
        Document d;
        // One letter and 15 digits make a 16-character id, such as e000000000000007 for entry 7.
        d.id = fmt::format("e{:015}", n);
        d.kind = DocKind::entry;
        d.version = 1;
        d.data = {{"name", fmt::format("Entry {}", n)}, {"type", "note"}, {"body", {{"format", "html"}, {"html", entry_text(n)}}}};
        (void)upsert_document(*db, d);
      }
      (void)commit(*transaction);
    }
    WorldRow row;
    row.id = "world00000000000";
    auto loaded = load_world(row.id, std::move(*db));
    if (loaded) world.emplace(assemble_live_world(row, nullptr, {bench_gm}, std::move(*loaded)));
    texts = folder / "texts.txt";
    std::ofstream out(texts);
    // The texts hold no line breaks, so an entry is one line and the lines grep counts are
    // entries.
    for (int n = 0; n < entry_count; ++n) out << entry_text(n) << '\n';
    // Writes out what is still buffered; grep would otherwise read a file cut short.
    out.close();
    std::string command = "grep -ci wyvern '" + texts.string() + "' > /dev/null";
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
      if (std::system(command.c_str()) == -1) return;
    // The mean of five runs, with the start of the shell and of grep included. It stays 0 if a
    // shell could not be started.
    grep_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 5;
  }
};

SearchWorld& search_world_fixture() {
  // Both benchmarks share this world, so grep is timed once, during construction and outside their
  // loops.
  static SearchWorld world;
  return world;
}

// Runs `search` for "wyvern" in the entries' texts, as the tool is asked it.
template <class Search>
void search_for_wyvern(benchmark::State& state, Search search) {
  auto& world = search_world_fixture();
  if (!world.world) return state.SkipWithError("could not build the world");
  const kestu::json::Value args{{"query", "wyvern"}, {"in_text", true}};
  for (auto _ : state) {
    auto found = search(*world.world, bench_gm, args);
    benchmark::DoNotOptimize(found);
  }
}

void BM_SearchInText(benchmark::State& state) {
  // The lambda lets a function be handed over as a value whatever its parameter types are; `auto&`
  // passes the arguments on without copying them.
  search_for_wyvern(state, [](auto&... in) { return testing::search_world(in...); });
  // Given in seconds while the benchmark reports milliseconds: a counter of 0.05 compares with a
  // time of 50 ms.
  state.counters["grep_ci_seconds"] = search_world_fixture().grep_seconds;
}
BENCHMARK(BM_SearchInText)->Unit(benchmark::kMillisecond);

// The part of the same search the tool runs with the running-world lock held.
void BM_SearchCandidates(benchmark::State& state) {
  search_for_wyvern(state, [](auto&... in) { return search_candidates(in...); });
}
BENCHMARK(BM_SearchCandidates)->Unit(benchmark::kMillisecond);

}  // namespace
