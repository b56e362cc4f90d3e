// Foundry ingest: reading a 10,000-document LevelDB store written by classic-level, against
// classic-level's own iteration of the same store, and converting a batch of actors.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "foundry/actors.hpp"
#include "foundry/store.hpp"
#include "foundry/test_support.hpp"

namespace {

namespace foundry = kestu::foundry;
namespace fs = std::filesystem;

constexpr int store_documents = 10'000;

// Doubled braces are fmt's way to write one brace. The id is padded to 16 characters, so n = 42
// gives Actor00000000042, with 2 hit points (42 % 20) and sort 4200. BenchStore and
// BM_ConvertActors build their keys with the same padding; keep them in step.
std::string actor_json(int n) {
  return fmt::format(
      R"({{"_id":"Actor{:011}","name":"Goblin {}","type":"npc","img":"icons/svg/mystery-man.svg",)"
      R"("system":{{"attributes":{{"hp":{{"value":{},"max":20}},"ac":{{"value":13}}}},)"
      R"("abilities":{{"str":{{"value":8}},"dex":{{"value":14}},"con":{{"value":10}}}},)"
      R"("details":{{"biography":{{"value":"<p>A goblin of the <b>hills</b>.</p>"}}}}}},)"
      R"("prototypeToken":{{"name":"Goblin","texture":{{"src":"tokens/goblin.webp"}},"width":1,"height":1}},)"
      R"("items":[],"effects":[],"folder":null,"sort":{},"ownership":{{"default":0}},"flags":{{}}}})",
      n, n, n % 20, n * 100);
}

// Writes the store and takes classic-level's own speed once, in the constructor. The speed doubles
// as the sign of success: it stays 0 when the store is not written, node gives no line or the line
// does not parse, and BM_ReadLevelDbPack then skips.
struct BenchStore {
  std::unique_ptr<foundry::testing::ScratchFolder> scratch;
  fs::path folder;
  double classic_level_docs_per_second = 0;

  BenchStore() {
    scratch = std::make_unique<foundry::testing::ScratchFolder>("bench-store");
    folder = scratch->path / "actors";
    foundry::testing::StoreEntries entries;
    for (int n = 0; n < store_documents; ++n) entries.emplace_back(fmt::format("!actors!Actor{:011}", n), actor_json(n));
    if (!foundry::testing::write_store(folder, entries, true)) return;
    // classic-level's own walk over the same store, timed inside Node.
    std::string command = "node '" + foundry::testing::store_script().string() + "' iterate '" + folder.string() + "'";
    // The deleter closes the pipe and waits for node to end on every way out; unique_ptr does not
    // call it when popen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char line[256] = {};
    if (pipe && std::fgets(line, sizeof line, pipe.get())) {
      auto parsed = kestu::json::parse(line);
      // The script answers with one line of JSON. Multiplying by 1e9 turns nanoseconds into a rate
      // per second: 10,000 entries in 50,000,000 ns is 200,000 per second.
      if (parsed) classic_level_docs_per_second = parsed->at("entries").get<double>() * 1e9 / parsed->at("nanoseconds").get<double>();
    }
  }
};

BenchStore& bench_store() {
  // Built on first use and then kept, because the benchmark library may call the function several
  // times to settle its iteration count, and writing 10,000 documents each time would be slow.
  static BenchStore store;
  return store;
}

void BM_ReadLevelDbPack(benchmark::State& state) {
  auto& store = bench_store();
  if (store.classic_level_docs_per_second == 0) return state.SkipWithError("could not write the store with classic-level");
  std::size_t documents = 0;
  for (auto _ : state) {
    auto read = foundry::read_leveldb_pack(store.folder);
    if (!read) return state.SkipWithError(foundry::fmt_foundry_error(read.error()).c_str());
    documents = read->collections.at("actors").size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["documents"] = static_cast<double>(documents);
  // The count is for one iteration; this flag multiplies it by the iterations and divides by the
  // time. 10,000 documents at 20 ms a read show as 500,000 per second. The classic-level figure
  // below is already a rate, so it is stored as a plain number.
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(documents), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["classic_level_docs_per_second"] = store.classic_level_docs_per_second;
}
BENCHMARK(BM_ReadLevelDbPack)->Unit(benchmark::kMillisecond);

// Every file lookup misses (no Data folder), so this measures the conversion itself.
struct NullSink : foundry::AssetSink {
  foundry::AssetOutcome store(std::span<const std::byte>, std::string_view) override { return foundry::AssetUnsupported{}; }
};

// The entries are built before the timed loop. Each actor gets five items and each item one
// effect, so 1,000 actors make 11,000 entries.
void BM_ConvertActors(benchmark::State& state) {
  foundry::FoundryStore store;
  const int actors = static_cast<int>(state.range(0));
  for (int n = 0; n < actors; ++n) {
    std::string actor = fmt::format("Actor{:011}", n);
    foundry::add_store_entry(store, "!actors!" + actor, actor_json(n));
    for (int i = 0; i < 5; ++i) {
      std::string item = fmt::format("{}.Item{:012}", actor, i);
      // An embedded entry names its parents in its key, joined by dots: actor.item here, and
      // actor.item.effect in the call below. These parts are what tie an item to its actor, so
      // they must match the actor's key.
      foundry::add_store_entry(store, "!actors.items!" + item,
                               fmt::format(R"({{"name":"Dagger","type":"weapon","img":"icons/weapons/dagger.webp","sort":{},"system":{{"damage":"1d4"}}}})", i));
      foundry::add_store_entry(store, "!actors.items.effects!" + item + ".Effect000000001", R"({"name":"Keen","changes":[]})");
    }
  }
  foundry::FoundryManifest manifest;
  NullSink sink;
  for (auto _ : state) {
    // A new converter for each iteration, so that documents from earlier rounds do not pile up in
    // it. Making it is part of the measured time.
    foundry::Converter converter(foundry::ImportReport{}, manifest, sink);
    foundry::convert_actor(converter, store.collections);
    benchmark::DoNotOptimize(converter.documents.data());
  }
  state.counters["actors_per_second"] =
      benchmark::Counter(static_cast<double>(actors), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertActors)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
