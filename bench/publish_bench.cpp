// The published view of a stopped world of 50,000 documents (20,000 entries, 1,000 settings,
// the rest actors, items, scenes and tokens), per request through GET /api/published/{token}
// for the reader "everyone", beside the `sqlite3` shell writing the same world's documents
// table as JSON: every row (SqliteShellAllDocuments) and the rows of the two kinds the view
// answers (SqliteShellEntriesAndSettings). Compare the times as ratios. PublishedViewText is
// the writing of the answer alone, from the view's 21,000 documents already read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_state.hpp"
#include "json/json.hpp"
#include "server/publish/publish_link_rows.hpp"
#include "server/publish/publish_routes.hpp"
#include "server/publish/published_view.hpp"
#include "server/world/world_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::server;

// Documents below entries are entries, the next settings numbers are settings, and the remaining
// 29,000 are shared among the other four kinds. world_document draws these borders from the number
// alone.
constexpr int world_documents = 50'000;
constexpr int entries = 20'000;
constexpr int settings = 1'000;

// A pure function of n, so any caller can rebuild the same document, and ids can be linked to
// before their documents exist. The id is D and fifteen digits, sixteen characters in all.
Document world_document(int n) {
  Document doc;
  doc.id = fmt::format("D{:015}", n);
  if (n < entries) {
    doc.kind = DocKind::entry;
    // Every third entry is the GM's alone; the others are open to everyone, some with a
    // secret section the reader must not see.
    doc.ownership.default_level = n % 3 == 0 ? AccessLevel::none : AccessLevel::observer;
    // Doubled braces come out of fmt as single ones. The link target wraps at the number of
    // entries, so entry 19,999 points to entry 6 and each link leads to an existing entry. The
    // backslashes in the secret section stay in the raw string, since its quotes land inside a
    // JSON string.
    doc.data = kestu::json::parse(fmt::format(
        R"({{"name":"Entry {}","type":"note","body":{{"format":"html","html":"<p>The hall of {} holds @UUID[Entry.D{:015}]{{a door}}.</p>{}"}}}})",
        n, n, (n + 7) % entries, n % 5 == 0 ? R"(<div class=\"secret\" id=\"s1\"><p>trap</p></div>)" : ""))
                   .value();
  } else if (n < entries + settings) {
    doc.kind = DocKind::setting;
    doc.ownership.default_level = AccessLevel::observer;
    doc.data = kestu::json::parse(fmt::format(R"({{"key":"core.s{}","value":{}}})", n, n)).value();
  } else {
    static constexpr DocKind others[] = {DocKind::actor, DocKind::item, DocKind::scene, DocKind::token};
    doc.kind = others[n % 4];
    // Tokens are the numbers with remainder 3, and the scene of the same group of four has
    // remainder 2: token 21,003 gets scene 21,002 as its parent.
    if (doc.kind == DocKind::token) doc.parent = fmt::format("D{:015}", n - n % 4 + 2);
    doc.data = kestu::json::parse(fmt::format(R"({{"name":"Thing {}","x":{},"y":{},"hp":{{"value":7,"max":9}}}})", n,
                                              n % 4000, n % 3000))
                   .value();
  }
  return doc;
}

struct StoppedWorld {
  kestu::bench::BenchState server{"publish-bench", publish_routes()};
  fs::path world_file;
  std::string token = std::string(64, 'b');

  StoppedWorld() {
    const std::string gm = server.add_user("Gamemaster", false);
    const std::string world_id = server.add_world("Atlas", "generic", gm);
    world_file = world_path(server.state->data, world_id) / "world.sqlite";
    {
      auto db = open_world_db(world_file);
      if (!db) throw std::runtime_error(db.error().message);
      // A single transaction around the 50,000 inserts avoids paying for a commit per document.
      auto transaction = begin_transaction(*db);
      if (!transaction) throw std::runtime_error(transaction.error().message);
      for (int n = 0; n < world_documents; ++n)
        if (auto stored = upsert_document(*db, world_document(n)); !stored) throw std::runtime_error(stored.error().message);
      if (auto committed = commit(*transaction); !committed) throw std::runtime_error(committed.error().message);
      // Folds the write-ahead log into the database file after the commit, so the measured readers
      // start from the file itself and not from a long log. The block then closes the connection
      // before any of them opens the world.
      if (auto folded = checkpoint_wal(*db); !folded) throw std::runtime_error(folded.error().message);
    }
    // The link goes into the server's database, not the world's, so it needs a hold on that shared
    // connection.
    auto hold = server.state->db.hold();
    if (!insert_publish_link(server.state->db.connection, PublishLinkRow{.token = token,
                                                                         .world_id = world_id,
                                                                         .label = "Atlas",
                                                                         .reader = "everyone",
                                                                         .maps = true,
                                                                         .timelines = true,
                                                                         .graph = false,
                                                                         .created = 1700000000}))
      throw std::runtime_error("link not stored");
  }
};

// Built on the first call and shared by the route and shell benchmarks, so they read the same file
// and the 50,000 inserts are made once. The world is added but not launched, which keeps it
// stopped.
StoppedWorld& stopped_world() {
  static StoppedWorld world;
  return world;
}

void BM_PublishedViewOfStoppedWorld(benchmark::State& state) {
  StoppedWorld& world = stopped_world();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The cookie is empty: the token in the path is all that identifies this reader.
    auto response = world.server.call("GET", "/api/published/" + world.token, "");
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
// Wall time is used here because the shell benchmarks need it: the processor time of a child
// process is not charged to this one, so a ratio of CPU times would leave the shell's work out.
BENCHMARK(BM_PublishedViewOfStoppedWorld)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishedViewText(benchmark::State& state) {
  PublishedView view{"Lore", "everyone", "dnd5e", true, true, false, {}};
  // The first 21,000 numbers are exactly the entries and settings. The GM's entries are put in as
  // well, so the answer_MB shown here need not match that of the route.
  for (int n = 0; n < entries + settings; ++n) view.docs.push_back(world_document(n));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = published_view_text(view);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PublishedViewText)->Unit(benchmark::kMillisecond);

// The condition is appended directly after the table name, so it must be empty or begin with a
// space.
void run_sqlite_shell(benchmark::State& state, std::string_view where) {
  // Must come before the command is built: the first call creates the world file that the command
  // names.
  StoppedWorld& world = stopped_world();
  const std::string command = fmt::format(
      "sqlite3 -json -readonly '{}' \"SELECT id, kind, type, parent, data, ownership, version FROM documents{}\"",
      world.world_file.string(), where);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[65536];
      while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, read);
      // pclose waits for the child and returns its exit status, so a missing sqlite3 or a refused
      // query marks the run as failed instead of being timed as a short answer.
      if (::pclose(pipe) != 0) state.SkipWithError("sqlite3 failed");
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_SqliteShellAllDocuments(benchmark::State& state) { run_sqlite_shell(state, ""); }
BENCHMARK(BM_SqliteShellAllDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqliteShellEntriesAndSettings(benchmark::State& state) {
  run_sqlite_shell(state, " WHERE kind IN ('entry', 'setting')");
}
BENCHMARK(BM_SqliteShellEntriesAndSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
