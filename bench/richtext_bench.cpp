// A player's copy of a large entry, and a reader's languages on a world of 20,000 documents,
// by a walk over the world and from the reader's own sources.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "json/json.hpp"
#include "server/richtext/view.hpp"
#include "server/systems/systems.hpp"
#include "server/world/live_world.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;

// Cuts or pads with zeros at the end to exactly sixteen characters: "player" and 0 give
// player0000000000. Text and documents can thus name the same id by repeating the stem and number.
std::string bench_id(std::string_view stem, int n) {
  std::string id = std::string(stem) + std::to_string(n);
  id.resize(16, '0');
  return id;
}

// The id of bench_player is also the key in the codes, ownership and grants below; those entries
// apply to this user because they are built from the same field.
const SessionUser bench_player{bench_id("player", 0), "Player", Role::player};
const SessionUser bench_gm{bench_id("gm", 0), "GM", Role::gm};

// About 50 KB: paragraphs with mentions, secret sections (one revealed), coded blocks and
// foreign passages.
Document large_entry() {
  std::string html;
  int n = 0;
  // The length is tested before a room is added, so the text ends past 50,000 by less than one
  // room's markup.
  while (html.size() < 50'000) {
    // Each room mentions the next one and also links to a "gone" id. EntryWorld stores no document
    // under such an id, so these links have no target in the map.
    html += "<h2>Room " + std::to_string(n) + "</h2><p>The corridor bends left &amp; a draught comes from <span data-mention=\"" +
            bench_id("room", n + 1) + "\">the next room</span>. @UUID[JournalEntry." + bench_id("gone", n) + "]{Gone}</p>";
    html += "<div class=\"secret\" id=\"s" + std::to_string(n) + "\"><p>A trap: DC 15, 2d6 fire.</p></div>";
    html += "<div data-code=\"c" + std::to_string(n) + "\" data-dc=\"14\"><p>Beneath the third stone lies the key to the vault.</p></div>";
    html += "<p data-lang=\"elvish\">Mae govannen, mellon. The door opens to friends.</p>";
    ++n;
  }
  Document entry;
  entry.id = bench_id("entry", 0);
  entry.kind = DocKind::entry;
  entry.ownership.default_level = AccessLevel::observer;
  // The keys match ids in the markup: s0 is the secret section and c0 the coded block of the first
  // room. The later rooms have no entry under either, so the copy has to deal with both
  // situations.
  entry.data = json::Value{{"name", "Dungeon"},
                           {"body", {{"html", html}}},
                           {"reveals", {{"s0", "all"}}},
                           {"codes", {{"c0", {{"users", {{bench_player.id, 50}}}}}}}};
  return entry;
}

struct EntryWorld {
  DocumentMap docs;
  LinkIndex index;
  Document entry = large_entry();
  EntryWorld() {
    // Stores a copy; the member entry stays intact and is what the benchmarks pass in.
    docs.emplace(entry.id, entry);
    for (int n = 0; n < 200; ++n) {
      Document room;
      room.id = bench_id("room", n);
      room.kind = DocKind::entry;
      // The default level alternates from room to room, so the mentions lead both to rooms open to
      // a player and to closed ones.
      room.ownership.default_level = n % 2 ? AccessLevel::observer : AccessLevel::none;
      room.data = json::Value::object();
      docs.emplace(room.id, std::move(room));
    }
    // Built last because it is made from the map; a room added afterwards would not be in it.
    index = build_link_index(docs);
  }
};

void BM_PlayerViewOfLargeEntry(benchmark::State& state) {
  EntryWorld world;
  // The player has just "common", so the passages marked elvish are in a language outside this
  // list.
  ReaderLanguages languages{false, {"common"}};
  for (auto _ : state) {
    // The context is made anew in each pass, so the time includes working out what the user may
    // see as well as making the copy.
    ViewContext context = user_view_of_document(world.docs, world.index, bench_player, world.entry, languages);
    auto copy = redact_for_user(world.entry, context);
    benchmark::DoNotOptimize(copy);
  }
  // Uses the nominal 50,000 bytes and not the exact length of the HTML, so the rate is a close
  // approximation.
  state.SetBytesProcessed(state.iterations() * 50'000);
}
BENCHMARK(BM_PlayerViewOfLargeEntry)->Unit(benchmark::kMicrosecond);

// The same entry and steps as for the player, so the difference between the two times is what the
// role and the languages change.
void BM_GmViewOfLargeEntry(benchmark::State& state) {
  EntryWorld world;
  ReaderLanguages languages{true, {}};
  for (auto _ : state) {
    ViewContext context = user_view_of_document(world.docs, world.index, bench_gm, world.entry, languages);
    auto copy = redact_for_user(world.entry, context);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GmViewOfLargeEntry)->Unit(benchmark::kMicrosecond);

// 20,000 documents: actors (every tenth the player's), their items and effects, a grants
// setting, and scenery.
DocumentMap language_world() {
  DocumentMap docs;
  for (int n = 0; n < 20'000; ++n) {
    Document doc;
    doc.id = bench_id("doc", n);
    doc.data = json::Value::object();
    switch (n % 4) {
      case 0:
        doc.kind = DocKind::actor;
        doc.data = json::Value{{"details", {{"languages", "Elvish, Dwarvish"}}}};
        if (n % 40 == 0) doc.ownership.users.emplace(bench_player.id, AccessLevel::owner);
        break;
      case 1:
        doc.kind = DocKind::item;
        doc.parent = bench_id("doc", n - 1);
        break;
      case 2:
        doc.kind = DocKind::effect;
        doc.parent = bench_id("doc", n - 1);
        doc.data = json::Value{{"name", "Blessed"}};
        break;
      default: doc.kind = DocKind::wall; break;
    }
    docs.emplace(doc.id, std::move(doc));
  }
  Document grants;
  grants.id = bench_id("grants", 0);
  grants.kind = DocKind::setting;
  grants.type = "languages";
  // Grants are keyed by user id, which gives the player a language that does not come from an
  // actor.
  grants.data = json::Value{{"grants", {{bench_player.id, "giant"}}}};
  docs.emplace(grants.id, std::move(grants));
  return docs;
}

// The path matches where language_world puts the text "Elvish, Dwarvish" in its actors. The
// effects there are named Blessed, not Comprehend Languages.
const LanguageSource bench_languages{"details.languages", std::nullopt, {"Comprehend Languages"}};

// The walk over every document, as a join computes a reader's languages.
void BM_ReaderLanguagesWalk(benchmark::State& state) {
  DocumentMap docs = language_world();
  for (auto _ : state) benchmark::DoNotOptimize(reader_languages(docs, &bench_languages, bench_player));
}
BENCHMARK(BM_ReaderLanguagesWalk)->Unit(benchmark::kMicrosecond);

// From the player's own sources as the running world indexes them, as a batch that touched one
// of them works them out again.
void BM_ReaderLanguagesIndexed(benchmark::State& state) {
  DocumentMap docs = language_world();
  LoadedWorld loaded{Database{}, {}, 0, dice::ChaCha20Rng(std::array<std::byte, 32>{}), nullptr};
  // Moves the documents out and leaves emptied values behind in the map, which is not read again
  // after this loop.
  for (auto& [id, doc] : docs) loaded.documents.push_back(std::move(doc));
  auto system = std::make_shared<GameSystem>();
  // Must be set before the system is moved into assemble_live_world, after which this pointer is
  // null.
  system->manifest.languages = bench_languages;
  const LiveWorld world = assemble_live_world(WorldRow{}, std::move(system), {}, std::move(loaded));
  const ReaderLanguages walked = reader_languages(world.docs, &bench_languages, bench_player);
  // Checks before the timing that the indexed answer equals the walk over the same documents. A
  // fast but different result would make the comparison worthless, so the program stops instead.
  if (!(reader_languages(world, bench_player) == walked)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(reader_languages(world, bench_player));
}
BENCHMARK(BM_ReaderLanguagesIndexed)->Unit(benchmark::kMicrosecond);

}  // namespace
