// JSON text layer: reading and writing a world's worth of documents and a long array of
// small integers, beside nlohmann, RapidJSON and simdjson reading the same texts into
// their own DOM (the peers are linked here only, never into the server).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include "json/json.hpp"
#include "json/record.hpp"

namespace {

using kestu::json::Value;

// The array holds 62 characters and a closing NUL; the modulus of 62 keeps the NUL out of the ids.
// It must change together with the alphabet.
std::string random_id(std::mt19937_64& rng) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(16, 'A');
  for (char& c : id) c = alphabet[rng() % 62];
  return id;
}

// The braced lists evaluate left to right, so a given generator state gives the same token again.
// An extra draw here shifts the values of whatever is generated after it from the same generator.
Value token(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> coord(0, 4000);
  // Value::array states that bars is an array of one object, rather than leaving the nested braces
  // to decide between an array and an object.
  Value data = {
      {"name", fmt::format("Goblin {}", rng() % 1000)},
      {"x", coord(rng)},
      {"y", coord(rng)},
      {"width", 1},
      {"height", 1},
      {"rotation", 0.0},
      {"hidden", false},
      {"img", "tokens/goblin-" + std::to_string(rng() % 20) + ".webp"},
      {"vision", {{"enabled", true}, {"range", 60.5}, {"angle", 360}}},
      {"light", {{"bright", 20}, {"dim", 40}, {"color", "#ffcc88"}, {"animation", nullptr}}},
      {"bars", Value::array({{{"attr", "hp"}, {"value", rng() % 40}, {"max", 40}}})},
  };
  return {{"id", random_id(rng)}, {"kind", "token"}, {"type", nullptr}, {"parent", random_id(rng)},
          {"data", data}, {"version", rng() % 50}};
}

Value actor(std::mt19937_64& rng) {
  Value items = Value::array();
  // Items 0, 3, 6 and 9 are weapons and the other eight are gear. The quoted word in the name and
  // the half sign in the description give the readers and writers escapes and non-ASCII text to
  // handle, not just plain runs of characters.
  for (int i = 0; i < 12; ++i)
    items.push_back({{"id", random_id(rng)},
                     {"name", fmt::format("Item {} of the \"north\" road", i)},
                     {"type", i % 3 == 0 ? "weapon" : "gear"},
                     {"quantity", rng() % 5 + 1},
                     {"weight", 0.5 * static_cast<double>(rng() % 10)},
                     {"description", "<p>A sturdy thing, worn by travel. Weighs \u00bd as much as it looks.</p>"}});
  Value data = {{"name", fmt::format("Adventurer {}", rng() % 100)},
                {"abilities", {{"str", 14}, {"dex", 12}, {"con", 13}, {"int", 10}, {"wis", 8}, {"cha", 15}}},
                {"hp", {{"value", 27}, {"max", 31}, {"temp", 0}}},
                {"biography", "<p>Born in the hills.</p>\n<p>Left home at sixteen.</p>"},
                {"items", items}};
  return {{"id", random_id(rng)}, {"kind", "actor"}, {"type", "character"}, {"parent", nullptr},
          {"data", data}, {"version", 3}};
}

// The long string case: twenty chapters of HTML in one value, with quotes and line breaks that
// must be escaped in JSON. Readers therefore cannot take the whole string over as one unbroken
// run.
Value entry(std::mt19937_64& rng) {
  std::string html;
  for (int i = 0; i < 20; ++i)
    html += fmt::format(
        "<h2>Chapter {}</h2><p class=\"lead\">The road winds on past <em>Tarn</em> &amp; the "
        "old mill; travellers say \"beware\" at dusk.</p>\n<ul><li>Bridge</li><li>Ford</li></ul>\n",
        i);
  Value data = {{"title", {{"text", "Gazetteer"}, {"show", true}, {"level", 1}}},
                {"body", {{"format", "html"}, {"html", html}}},
                {"order", rng() % 100}};
  return {{"id", random_id(rng)}, {"kind", "entry"}, {"type", nullptr}, {"parent", random_id(rng)},
          {"data", data}, {"version", 7}};
}

// About 10 MB of documents as one JSON array.
const std::string& world_text() {
  // Built by the first caller and kept for the rest of the program, so the readers and writers
  // work on identical bytes and the generation is paid once.
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    Value docs = Value::array();
    std::size_t size = 0;
    auto add = [&](Value doc) {
      // The size must be taken before the move on the next line, which leaves doc without its
      // contents. The extra byte stands for the comma between documents: two documents of 100 and
      // 200 bytes count as 302.
      size += kestu::json::compact_size(doc) + 1;
      docs.push_back(std::move(doc));
    };
    // The size is tested once per round of 20 tokens, an actor and an entry, so the text passes
    // the ten million mark by less than one round.
    while (size < 10'000'000) {
      for (int i = 0; i < 20; ++i) add(token(rng));
      add(actor(rng));
      add(entry(rng));
    }
    return kestu::json::write(docs);
  }();
  return text;
}

// About 2 MB: one array of a million integers from 0 to 9, the shape of a bulk id or
// sample list sent in one request.
const std::string& integers_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    std::string out = "[";
    // A million digits, 999,999 commas and two brackets come to 2,000,001 bytes. With so little
    // text per value, the cost of storing a number outweighs that of scanning characters.
    for (int i = 0; i < 1'000'000; ++i) {
      if (i != 0) out += ',';
      out += static_cast<char>('0' + rng() % 10);
    }
    out += ']';
    return out;
  }();
  return text;
}

using Corpus = const std::string& (*)();

// Call it after the timing loop, when iterations() holds the number of passes made. The rate is
// over input bytes: 100 passes over the integers text count as 200,000,100 bytes, however large
// the parsed result is in memory.
void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_KestuParse(benchmark::State& state, Corpus corpus) {
  // Fetching the corpus before the loop keeps its generation out of the time. The parsed value is
  // local to the loop body, so freeing it is timed along with building it.
  const std::string& text = corpus();
  for (auto _ : state) {
    auto value = kestu::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, text);
}

// Takes the same corpora and byte count as BM_KestuParse, so the two rates can be set side by
// side; building and destroying the tree are both inside the timed loop.
void BM_KestuTextTree(benchmark::State& state, Corpus corpus) {
  const std::string& text = corpus();
  for (auto _ : state) {
    auto tree = kestu::json::parse_tree(text, true);
    benchmark::DoNotOptimize(tree);
  }
  set_bytes(state, text);
}

void BM_NlohmannParse(benchmark::State& state, Corpus corpus) {
  const std::string& text = corpus();
  for (auto _ : state) {
    // This parse throws on malformed text by default, so unlike the RapidJSON and simdjson loops
    // it needs no check of its own.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, text);
}

// RapidJSON's DOM with its default flags (it checks no UTF-8 unless asked) and its own
// pool allocator, a fresh document each time.
void BM_RapidJsonParse(benchmark::State& state, Corpus corpus) {
  const std::string& text = corpus();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    // RapidJSON reports a failure through the document and does not throw; without this check, a
    // text refused early would pass for a very fast parse.
    if (document.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(document);
  }
  set_bytes(state, text);
}

// simdjson's DOM as it is meant to be used: one parser reused, so its buffers are
// allocated once; the padded copy of the text is made outside the loop.
void BM_SimdjsonParse(benchmark::State& state, Corpus corpus) {
  const std::string& text = corpus();
  // simdjson may read a little beyond the end of its input, so the text must be followed by
  // padding bytes that a plain std::string does not promise.
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The element is only a view into memory owned by the parser and is valid until the next
    // parse. That is why the parser must outlive it, and why this loop frees no tree per pass as
    // the other readers do.
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the text");
    benchmark::DoNotOptimize(root);
  }
  set_bytes(state, text);
}

// The argument serves twice: as the name of the benchmark case and, joined to _text, as the
// function that supplies the text, so world selects world_text. A new corpus needs a function
// named that way with the signature of Corpus. The last line has no semicolon because the use
// supplies it.
#define KESTU_JSON_READERS(corpus)                                                   \
  BENCHMARK_CAPTURE(BM_KestuParse, corpus, corpus##_text)->Unit(benchmark::kMillisecond);    \
  BENCHMARK_CAPTURE(BM_KestuTextTree, corpus, corpus##_text)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_NlohmannParse, corpus, corpus##_text)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_RapidJsonParse, corpus, corpus##_text)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_SimdjsonParse, corpus, corpus##_text)->Unit(benchmark::kMillisecond)
KESTU_JSON_READERS(world);
KESTU_JSON_READERS(integers);

void BM_KestuWrite(benchmark::State& state) {
  const std::string& text = world_text();
  // Parsed once before the loop, so the time covers the writing and the freeing of the output
  // string.
  Value value = *kestu::json::parse(text);
  for (auto _ : state) {
    std::string out = kestu::json::write(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KestuWrite)->Unit(benchmark::kMillisecond);

// Dumps the same Value that BM_KestuWrite writes, so the two start from an identical tree in
// memory and differ just in the writer.
void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = world_text();
  Value value = *kestu::json::parse(text);
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Rated over the bytes of the source text, although it produces a number and no text, so that its
// rate can be read against the two writers.
void BM_KestuCompactSize(benchmark::State& state) {
  const std::string& text = world_text();
  Value value = *kestu::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(kestu::json::compact_size(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KestuCompactSize)->Unit(benchmark::kMillisecond);

// Typed reading from a Value, as document validation does on every edit.
struct Bar {
  std::string attr;
  double value = 0;
  double max = 0;
};
struct Vision {
  bool enabled = false;
  float range = 0;
  float angle = 360;
};
// token() also writes a light object, which has no member here, so the reader meets a key that the
// record does not list.
struct TokenLike {
  std::string name;
  float x = 0, y = 0, width = 1, height = 1, rotation = 0;
  bool hidden = false;
  std::optional<std::string> img;
  Vision vision;
  std::vector<Bar> bars;
};

}  // namespace

// A specialization of a kestu::json template cannot be declared inside the anonymous namespace,
// which is why that is closed above and reopened below. The three must come before read<TokenLike>
// is used, since that use would otherwise instantiate the general template.
template <>
struct kestu::json::Record<Bar> {
  static constexpr std::string_view name = "Bar";
  // Pairs each JSON key with the member that receives it. A member added to the struct is not read
  // until it is listed here too.
  static constexpr auto fields =
      std::make_tuple(required("attr", &Bar::attr), field("value", &Bar::value), field("max", &Bar::max));
};
template <>
struct kestu::json::Record<Vision> {
  static constexpr std::string_view name = "Vision";
  static constexpr auto fields = std::make_tuple(field("enabled", &Vision::enabled), field("range", &Vision::range),
                                                 field("angle", &Vision::angle));
};
template <>
struct kestu::json::Record<TokenLike> {
  using T = TokenLike;
  static constexpr std::string_view name = "TokenData";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("x", &T::x), field("y", &T::y), field("width", &T::width),
                      field("height", &T::height), field("rotation", &T::rotation), field("hidden", &T::hidden),
                      field("img", &T::img), field("vision", &T::vision), field("bars", &T::bars));
};

namespace {

void BM_ReadTokenRecordFromValue(benchmark::State& state) {
  std::mt19937_64 rng(7);
  // The subscript refers into a temporary document, so the data is copied into a Value of its own;
  // a reference kept here would dangle after this statement.
  Value data = token(rng)["data"];
  for (auto _ : state) {
    auto record = kestu::json::read<TokenLike>(data);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ReadTokenRecordFromValue);

}  // namespace
