/*
 * Checks the kestu::json record layer by describing small sample types to it, then reading JSON
 * into them and writing them back. The types come first, followed by the specialisations of Enum,
 * Record, Union and Custom that tell the library how to map them; the tests come last. Reading
 * goes down two paths, straight from text and from an already parsed Value, and the expected
 * messages pin where the two agree and where they differ. Most reading tests are tables of an
 * input and its exact error text, so a change of wording or column in the library shows up here.
 * Writing tests compare exact output, and the closing test damages a valid text at random to
 * compare both paths.
 */
#include "json/record.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

enum class GridKind { square, hex_rows, hex_cols, gridless };

// The initial values matter to the tests: a member absent from the input keeps them, so a grid
// read without `size` must come out as 100.
struct Grid {
  GridKind kind = GridKind::square;
  float size = 100.0f;
  std::optional<std::string> units;
};

struct Wall {
  std::string id;
  Grid grid;
  std::vector<float> points;
  // Being 8 bits wide, it makes the range rule testable: 255 reads, while 300 and -1 are integers
  // of the right type but out of range and fail as an invalid value.
  std::uint8_t level = 0;
};

struct Segment {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
};
struct Arc {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
  float bulge = 0;
};
using WallShape = std::variant<Segment, Arc>;

// Holds a union between record braces, so tests can see where a fault inside the union is placed
// once the enclosing record goes on reading. `count` gives a plain member after it.
struct Shaped {
  WallShape shape;
  int count = 0;
};

struct Marked {
  GridKind style = GridKind::square;
  std::optional<std::string> note;
};
// An alternative without members, so the tag is all that is written: {"op":"cleared"}.
struct Cleared {};
// A variant with rules of its own: only the object form, and `n` counted in.
struct Counted {
  int n = 0;
};
using Mark = std::variant<Marked, Cleared, Counted>;

// A point written as [x, y], through a hand-written hook.
struct Point {
  float x = 0, y = 0;
};
struct Path {
  std::vector<Point> points;
};

}  // namespace

// The specialisations reopen no namespace but name kestu::json in full from global scope, because
// C++ does not let a template be specialised inside an unrelated namespace such as the unnamed one
// above. Each must appear before the first use that would instantiate it.
template <>
struct kestu::json::Enum<GridKind> {
  // The order here is the order in which an "expected one of" message lists the names, so
  // reordering the pairs breaks the expected texts below.
  static constexpr std::array names{
      std::pair{GridKind::square, std::string_view{"square"}},
      std::pair{GridKind::hex_rows, std::string_view{"hex_rows"}},
      std::pair{GridKind::hex_cols, std::string_view{"hex_cols"}},
      std::pair{GridKind::gridless, std::string_view{"gridless"}},
  };
};
template <>
struct kestu::json::Record<Grid> {
  static constexpr std::string_view name = "Grid";
  // The tuple order is both the order of writing and the order of the array form, so ["hex_rows",
  // 5, "ft"] sets kind, size and units in turn. `units` is left out of the output when it holds
  // nothing.
  static constexpr auto fields = std::make_tuple(field("kind", &Grid::kind), field("size", &Grid::size),
                                                 field("units", &Grid::units, omit_when_empty));
};
template <>
struct kestu::json::Record<Wall> {
  static constexpr std::string_view name = "Wall";
  // Just `id` is required. The array ["a"] therefore reads, with the other three members at their
  // defaults, while [] fails for want of the first element.
  static constexpr auto fields = std::make_tuple(required("id", &Wall::id), field("grid", &Wall::grid),
                                                 field("points", &Wall::points), field("level", &Wall::level));
};
template <>
struct kestu::json::Record<Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields = std::make_tuple(required("a", &Segment::a), required("b", &Segment::b));
};
template <>
struct kestu::json::Record<Arc> {
  static constexpr std::string_view name = "Arc";
  static constexpr auto fields =
      std::make_tuple(required("a", &Arc::a), required("b", &Arc::b), required("bulge", &Arc::bulge));
};
template <>
struct kestu::json::Union<WallShape> {
  static constexpr std::string_view name = "WallShape";
  static constexpr std::string_view tag = "kind";
  // Entries must stand in the same order as the alternatives of WallShape, since a numeric tag is
  // an index: {"kind":1} picks Arc. The first string is the tag in the JSON, the second appears in
  // messages such as WallShape::Segment, and giving "Segment" as the tag is an error.
  static constexpr std::array variants{variant("segment", "Segment"), variant("arc", "Arc")};
};
template <>
struct kestu::json::Record<Shaped> {
  static constexpr std::string_view name = "Shaped";
  static constexpr auto fields = std::make_tuple(required("shape", &Shaped::shape), field("count", &Shaped::count));
};

template <>
struct kestu::json::Record<Marked> {
  static constexpr std::string_view name = "Marked";
  // `note` may be missing from an object but must be given in the array form: ["marked","square"]
  // fails with length 1 where 2 is expected, and ["marked","square",null] reads.
  static constexpr auto fields = std::make_tuple(field("style", &Marked::style), field("note", &Marked::note, required_in_array));
};
template <>
struct kestu::json::Record<Cleared> {
  static constexpr std::string_view name = "Cleared";
  // An empty tuple still counts as a length: ["cleared",1,2] fails because 0 elements are
  // expected, whereas unknown members of the object form are ignored.
  static constexpr auto fields = std::make_tuple();
};
// Replaces the field list with hand-written rules. As an alternative of a union it supplies
// write_members rather than write, because the union has already opened the object and put the tag
// in it.
template <>
struct kestu::json::Custom<Counted> {
  template <class Node>
  static Status read(const Node& node, Counted& out) {
    // Without this check the array form would reach the member loop. With it, ["counted",1] is
    // refused as a sequence, since the elements after the tag are handed over as one.
    if (kind_of(node) != Kind::object) return std::unexpected(invalid_type(node, "struct variant Mark::Counted"));
    return for_each_member(node, [&](std::string_view key, const Node& member) -> Status {
      // An empty Status means success and lets the walk go on, so unknown members are skipped
      // rather than refused.
      if (key != "n") return {};
      // Reads into a local first, so a member of the wrong type returns its error before anything
      // is added to the total.
      int n = 0;
      Status s = read_into(member, n);
      if (!s) return s;
      // Adds instead of assigning, so repeated members count together:
      // {"n":2,"op":"counted","n":3} gives 5. The sum starts from what `out` already holds, so the
      // caller must pass one with n at 0.
      out.n += n;
      return {};
    });
  }
  // Writes a key and its value but no braces; the caller owns the object around them. That is how
  // the tag and `n` end up side by side in {"op":"counted","n":5}.
  static void write_members(Writer& writer, const Counted& value) {
    writer.key("n");
    writer.integer(value.n);
  }
};
template <>
struct kestu::json::Union<Mark> {
  static constexpr std::string_view name = "Mark";
  static constexpr std::string_view tag = "op";
  // `counted` is listed like the others although its type has a Custom hook instead of a Record;
  // the order again has to match the alternatives of Mark.
  static constexpr std::array variants{variant("marked", "Marked"), variant("cleared", "Cleared"),
                                       variant("counted", "Counted")};
};
template <>
struct kestu::json::Custom<Point> {
  template <class Node>
  static Status read(const Node& node, Point& out) {
    // Going through a two-element array borrows its length check and its messages: [3] fails with
    // "invalid length 1, expected an array of length 2". `out` is assigned only after both numbers
    // have been read, so a failure leaves it as it was.
    std::array<float, 2> pair{};
    Status s = read_into(node, pair);
    if (!s) return s;
    out = {pair[0], pair[1]};
    return {};
  }
  // Unlike write_members above, this writes one complete value with its own brackets, so it can
  // stand wherever a value may, such as an element of Path::points.
  static void write(Writer& writer, const Point& p) {
    writer.begin_array();
    writer.f32(p.x);
    writer.f32(p.y);
    writer.end_array();
  }
};
template <>
struct kestu::json::Record<Path> {
  static constexpr std::string_view name = "Path";
  static constexpr auto fields = std::make_tuple(field("points", &Path::points));
};

namespace kestu::json {
namespace {

// One row of a table: an input and the exact outcome. Since string_view does not own its text,
// rows must be built from literals or other text that outlives them.
struct Case {
  std::string_view text;
  std::string_view error;  // "ok" when the text reads
};

// Reads straight from the text and folds the result into one string, so that success and failure
// can share a table column. Errors found this way usually carry a line and column.
template <class T>
std::string text_result(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "ok" : r.error().text();
}

// Parses to a Value first and reads the record from that. The "unparsed: " prefix keeps a syntax
// error from being mistaken for one raised by the record reader.
template <class T>
std::string value_result(std::string_view text) {
  auto v = parse(text);
  if (!v) return "unparsed: " + v.error().text();
  auto r = read<T>(*v);
  return r ? "ok" : r.error().text();
}

// Columns count from 1 and name the last character taken: in {"id":5} the 5 is column 7, and in
// {"id":"a","level":300} the last digit is column 21. A missing member is noticed at the closing
// brace, so {"grid":{}} reports column 11. Empty input gives column 0, and a line feed starts the
// count afresh.
TEST(RecordText, FailuresSayWhatAndWhere) {
  const Case cases[] = {
      {R"({"id":"w","grid":{"kind":"hex_rows","size":50},"points":[1,2.5]})", "ok"},
      {R"({"grid":{}})", "missing field `id` at line 1 column 11"},
      {R"({"grid":{}} )", "missing field `id` at line 1 column 11"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id": "a", "id" : 1})", "duplicate field `id` at line 1 column 17"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: unit value, expected a string at line 1 column 10"},
      {R"({"id":"a","level":300})", "invalid value: integer `300`, expected u8 at line 1 column 21"},
      {R"({"id":"a","level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {R"({"id":"a","level":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 21"},
      {R"({"id":"a","level":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 21"},
      {R"({"id":"a","points":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","points":[1,"x"]})", "invalid type: string \"x\", expected f32 at line 1 column 25"},
      {R"({"id":"a","grid":"x\"y"})", "invalid type: string \"x\\\"y\", expected struct Grid at line 1 column 23"},
      {R"({"id":"a","grid":true})", "invalid type: boolean `true`, expected struct Grid at line 1 column 21"},
      {R"({"id":"a","grid":{"kind":"hex"}})",
       "unknown variant `hex`, expected one of `square`, `hex_rows`, `hex_cols`, `gridless` at line 1 column 30"},
      {R"({"id":"a","grid":{"kind":{"gridless":null}}})", "ok"},
      {R"({"id":"a","grid":{"kind":{"nope":null}}})",
       "unknown variant `nope`, expected one of `square`, `hex_rows`, `hex_cols`, `gridless` at line 1 column 32"},
      {R"({"id":"a","grid":{"kind":{"gridless":1}}})", "invalid type: integer `1`, expected unit at line 1 column 38"},
      {R"({"id":"a","grid":{"kind":5}})", "expected value at line 1 column 26"},
      {R"({"id":"a","grid":{"kind":{}}})", "expected value at line 1 column 27"},
      {R"({"id":"a","grid":{"kind":{"square":null,"hex_rows":null}}})", "expected value at line 1 column 39"},
      {R"({"id":"a","grid":[]})", "ok"},
      {R"({"id":"a","grid":["hex_rows", 5, "ft", 1]})", "trailing characters at line 1 column 40"},
      {R"(["a"])", "ok"},
      {R"([])", "invalid length 0, expected struct Wall with 4 elements at line 1 column 2"},
      {R"([ "a", {}, [], 7, 8 ])", "trailing characters at line 1 column 19"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"a"}   )", "ok"},
      {R"({"id":"a","other":{"deep":[1,2,{"x":"y"}],"id":3}})", "ok"},
      // A wrong type met before a syntax fault is reported first, as a streaming reader would.
      {R"({"id":5,)", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","points":[1,2)", "EOF while parsing a list at line 1 column 23"},
      {R"({"id":"a","other":[1,2)", "EOF while parsing a list at line 1 column 22"},
      {R"({"id":"a", "grid": {"size": tru)", "EOF while parsing a value at line 1 column 31"},
      {R"({"points":"x","id":"a",})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Wall at line 1 column 1"},
  };
  // The input is printed on a mismatch, as the rows have no other label.
  for (const auto& c : cases) EXPECT_EQ(text_result<Wall>(c.text), c.error) << c.text;
}

// The same faults as from text do not all get the same words. A `kind` of 5 is "expected value"
// from text but "expected string or map" here, and a fourth element for Grid is "trailing
// characters" there but "invalid length 4" here.
TEST(RecordValue, FailuresHaveNoPosition) {
  const Case cases[] = {
      {R"({"id":"w","grid":{"kind":"hex_rows","size":50},"points":[1,2.5]})", "ok"},
      {R"({"grid":{}})", "missing field `id`"},
      {R"({"id":"a","level":300})", "invalid value: integer `300`, expected u8"},
      {R"({"id":"a","grid":{"kind":{"hex_rows":null}}})", "ok"},
      {R"({"id":"a","grid":{"kind":{"hex_rows":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","grid":{"kind":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","grid":{"kind":{"a":null,"b":null}}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","grid":{"kind":null}})", "invalid type: unit value, expected string or map"},
      {R"({"id":"a","grid":{"kind":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":"a","grid":{"kind":"hex"}})",
       "unknown variant `hex`, expected one of `square`, `hex_rows`, `hex_cols`, `gridless`"},
      {R"({"id":"a","grid":["hex_rows", 5, "ft", 1]})", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Wall with 4 elements"},
      // Members are visited in name order, so the first bad one by name wins.
      {R"({"level":-1,"id":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<Wall>(c.text), c.error) << c.text;
}

TEST(RecordValue, FoundStringsAreQuotedAndEscaped) {
  EXPECT_EQ(describe_string("a\"b\\c\n\t\r\x01\x7f\u0085é"), R"(string "a\"b\\c\n\t\r\u{1}\u{7f}\u{85}é")");
  EXPECT_EQ(value_result<Wall>(R"({"id":"a","level":"x\"y"})"), R"(invalid type: string "x\"y", expected u8)");
}

TEST(RecordValue, LogTextEscapesWhatCouldForgeALineButAddsNoQuotes) {
  // A line feed, a carriage return and an escape sequence would start a new log line or
  // colour the console; the text stays readable otherwise.
  EXPECT_EQ(log_text("World \"One\"\n2026 error kestu_server: \x1b[31mred\r\\"),
            R"(World "One"\n2026 error kestu_server: \u{1b}[31mred\r\\)");
  EXPECT_EQ(log_text("plain é"), "plain é");
}

TEST(RecordValue, ReadsMembersAndDefaults) {
  auto wall = read<Wall>(*parse(R"({"id":"w","grid":{"units":"ft","kind":"gridless"},"level":255})"));
  ASSERT_TRUE(wall) << wall.error().text();
  EXPECT_EQ(wall->id, "w");
  EXPECT_EQ(wall->grid.kind, GridKind::gridless);
  // `size` is not in the input, so the default from the struct must survive the read.
  EXPECT_EQ(wall->grid.size, 100.0f);
  EXPECT_EQ(wall->grid.units, "ft");
  EXPECT_EQ(wall->level, 255);
  // Integers held signed by nlohmann read like unsigned ones.
  Value built = {{"id", "x"}, {"level", 7}};
  // `built` is an object, not an array: nlohmann makes an object of a list whose elements are all
  // pairs starting with a string.
  auto from_built = read<Wall>(built);
  ASSERT_TRUE(from_built);
  EXPECT_EQ(from_built->level, 7);
}

// One member for each kind of value the scalar rules tell apart. All are optional on reading, so a
// table row can name just the member it is about.
struct Numbers {
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::string> text;
  std::map<std::string, int> counts;
  // Accepts whatever JSON stands there, nested or not, and is written as null when nothing was
  // read.
  Value any;
  bool flag = false;
};

// Mixes a plain member with three kinds that can be empty (an optional, a flag and a list) to show
// what the omit flag treats as empty.
struct Listed {
  std::string id;
  std::optional<std::string> note;
  bool hidden = false;
  std::vector<int> counts;
};

}  // namespace
}  // namespace kestu::json

// The namespaces were closed above for this: Numbers lives in an unnamed namespace, and Record
// cannot be specialised from within that.
template <>
struct kestu::json::Record<kestu::json::Numbers> {
  using N = kestu::json::Numbers;
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::make_tuple(
      field("i8", &N::i8), field("u32", &N::u32), field("i64", &N::i64), field("u64", &N::u64),
      field("f32", &N::f32), field("f64", &N::f64), field("text", &N::text, omit_when_empty),
      field("counts", &N::counts), field("any", &N::any), field("flag", &N::flag));
};

template <>
struct kestu::json::Record<kestu::json::Listed> {
  using T = kestu::json::Listed;
  static constexpr std::string_view name = "Listed";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("note", &T::note, omit_when_empty),
                                                 field("hidden", &T::hidden, omit_when_empty),
                                                 field("counts", &T::counts, omit_when_empty));
};

namespace kestu::json {
namespace {

// Integers are judged by type first and range second. 128 for i8 is an invalid value, but 1e0 for
// u64 is an invalid type although it is whole. 18446744073709551616 is one past the largest u64,
// so it arrives as floating point and fails as a type too. Too large a number for f32 is not an
// error.
TEST(RecordValue, ScalarRules) {
  const Case cases[] = {
      {R"({"i8":-128,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615})", "ok"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"u64":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"u64":1e0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"f32":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"f64":null})", "invalid type: unit value, expected f64"},
      {R"({"f32":1e39,"f64":-5})", "ok"},
      {R"({"text":null})", "ok"},
      {R"({"text":1})", "invalid type: integer `1`, expected a string"},
      {R"({"counts":{"a":1,"b":2}})", "ok"},
      {R"({"counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"counts":{"a":"x"}})", "invalid type: string \"x\", expected i32"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flag":false,"any":[null,{"x":1.5}]})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_result<Numbers>(c.text), c.error) << c.text;
    // The same rules hold from text (with a position).
    std::string from_text = text_result<Numbers>(c.text);
    // Text errors end in a position the table does not hold, so the comparison covers just the
    // first c.error.size() characters.
    EXPECT_EQ(from_text.substr(0, c.error.size()), c.error) << c.text;
  }
}

// Narrowing rounds to the nearest float. 3.4028235e38 lies slightly above the largest float but
// still rounds down to it, while 0x1.ffffffp127 is exactly halfway to 2^128 and the tie goes to
// the even side, which is infinity.
TEST(RecordValue, SinglePrecisionSaturatesToInfinity) {
  auto n = read<Numbers>(*parse(R"({"f32":1e39,"f64":0.1})"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->f32, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<Numbers>(*parse(R"({"f32":-1e300})"))->f32, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<Numbers>(*parse(R"({"f32":3.4028235e38})"))->f32, std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(-3.4028235e38), -std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(0x1.ffffffp127), std::numeric_limits<float>::infinity());
}

// Repeats are an error for record fields but not for free-form objects or maps, where the last one
// wins: x becomes 2 and a becomes 3.
TEST(RecordText, AnyValueKeepsTheLaterOfRepeatedMembers) {
  auto n = read_text<Numbers>(R"({"any":{"x":1,"x":2},"counts":{"a":1,"a":3}})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(write(n->any), R"({"x":2})");
  EXPECT_EQ(n->counts.at("a"), 3);
}

TEST(RecordText, NestingCountsTheRecordItself) {
  // Builds {"any":[[...]]} with the given number of nested arrays. The record's own brace is one
  // more level, so 126 arrays make 127 levels and read, and 127 make 128 and fail. The prefix is 7
  // characters long, which puts the 127th bracket at column 134.
  auto frame = [](std::size_t arrays) {
    return R"({"any":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(text_result<Numbers>(frame(126)), "ok");
  EXPECT_EQ(text_result<Numbers>(frame(127)), "recursion limit exceeded at line 1 column 134");
}

TEST(RecordWrite, DeclaredOrderAndOmittedEmptyMembers) {
  Numbers n;
  n.f32 = 0.1f;
  n.counts = {{"b", 2}, {"a", 1}};
  // `text` is missing because it is empty and flagged so, whereas `any` has no such flag and
  // appears as null. The float 0.1f is written as the double it widens to, hence the long digits,
  // and the map comes out sorted by key whatever order it was filled in.
  EXPECT_EQ(to_text(n),
            R"({"i8":0,"u32":0,"i64":0,"u64":0,"f32":0.10000000149011612,"f64":0.0,"counts":{"a":1,"b":2},"any":null,"flag":false})");
  n.text = "t";
  EXPECT_EQ(to_text(n).find(R"("f64":0.0,"text":"t","counts")") != std::string::npos, true);
  Grid grid;
  EXPECT_EQ(to_text(grid, true), "{\n  \"kind\": \"square\",\n  \"size\": 100.0\n}");
  // Going through a Value must leave out the same empty members as writing text directly.
  EXPECT_EQ(write(to_value(grid)), R"({"kind":"square","size":100.0})");
  auto back = read<Grid>(to_value(grid));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 100.0f);
}

// A record's members into an object the caller extends, a second shape of the same type from
// its own field list, and a false flag left out like any empty member.
constexpr auto listed_summary = std::make_tuple(field("id", &Listed::id), field("hidden", &Listed::hidden, omit_when_empty),
                                                field("note", &Listed::note));

// An empty string is not an empty member: in the third row `note` holds "" and is written, while
// the false flag is left out. The summary list has no omit flag on `note`, so there a missing note
// becomes null.
TEST(RecordWrite, MembersIntoAnObjectTheCallerExtends) {
  struct Case {
    Listed value;
    std::string_view members;
    std::string_view summary;
  };
  const Case cases[] = {
      {Listed{"a", std::nullopt, false, {}}, R"({"id":"a","extra":1})", R"({"id":"a","note":null})"},
      {Listed{"b", "x", true, {1, 2}}, R"({"id":"b","note":"x","hidden":true,"counts":[1,2],"extra":1})",
       R"({"id":"b","hidden":true,"note":"x"})"},
      {Listed{"", "", false, {0}}, R"({"id":"","note":"","counts":[0],"extra":1})", R"({"id":"","note":""})"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer writer{out};
    writer.begin_object();
    // Writes members without braces, so the caller has to open the object before and close it
    // after, and may add keys of its own in between.
    write_members(writer, c.value);
    writer.key("extra");
    writer.integer(1);
    writer.end_object();
    EXPECT_EQ(out, c.members);
    // Strips the outer braces from the full text and puts the extra member after the rest, which
    // proves that both ways of writing yield the same members in the same order.
    EXPECT_EQ(out, "{" + to_text(c.value).substr(1, to_text(c.value).size() - 2) + R"(,"extra":1})");

    std::string summary;
    Writer summary_writer{summary};
    summary_writer.begin_object();
    write_members(summary_writer, c.value, listed_summary);
    summary_writer.end_object();
    EXPECT_EQ(summary, c.summary);
  }
}

// The tag may come after other members, so these must be held until the variant is known. A fault
// in the tag has its own column, but one inside the variant is placed later: a missing `bulge`
// gives column 43, the shape's own brace, when a comma follows, and 44, the outer brace, when the
// record ends there.
TEST(Union, ObjectForm) {
  const Case cases[] = {
      {R"({"shape":{"a":[0,0],"kind":"arc","b":[1,1],"bulge":2}})", "ok"},
      {R"({"shape":{"kind":1,"a":[0,0],"b":[1,1],"bulge":2}})", "ok"},
      {R"({"shape":{"a":[0,0]}})", "missing field `kind` at line 1 column 20"},
      {R"({"shape":{"kind":"line"}})", "unknown variant `line`, expected `segment` or `arc` at line 1 column 23"},
      {R"({"shape":{"kind":5}})", "invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 18"},
      {R"({"shape":{"kind":true}})", "invalid type: boolean `true`, expected variant identifier at line 1 column 21"},
      {R"({"shape":{"kind":"arc","kind":"arc"}})", "duplicate field `kind` at line 1 column 29"},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[1,1]}, "count": 1})", "missing field `bulge` at line 1 column 43"},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[1,1]}})", "missing field `bulge` at line 1 column 44"},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[1,1],"bulge":2,"a":[1,1]}})", "duplicate field `a` at line 1 column 64"},
      {R"({"shape":{"kind":"arc","a":[0],"b":[1,1],"bulge":2}})",
       "invalid length 1, expected an array of length 2 at line 1 column 52"},
      {R"({"shape":"segment"})", "invalid type: string \"segment\", expected internally tagged enum WallShape at line 1 column 18"},
      {R"({"shape":{"kind":"segment","a":[0,0],"b":[1,0]},"count":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 59"},
      {R"({"shape":["segment",[0,0],[1,0]]})", "ok"},
      {R"({"shape":["segment",[0,0]]})", "invalid length 1, expected struct variant WallShape::Segment with 2 elements at line 1 column 27"},
      {R"({"shape":["segment",[0,0],[1,0],[2,2]]})", "invalid length 3, expected 2 elements in sequence at line 1 column 39"},
      {R"({"shape":[]})", "missing field `kind` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_result<Shaped>(c.text), c.error) << c.text;
}

// In the array form the tag comes first and is not counted, so ["segment",[0,0]] is reported as
// length 1 of 2.
TEST(Union, FromValue) {
  const Case cases[] = {
      {R"({"shape":{"a":[0,0],"kind":"arc","b":[1,1],"bulge":2}})", "ok"},
      {R"({"shape":{"a":[0,0]}})", "missing field `kind`"},
      {R"({"shape":{"kind":"Segment"}})", "unknown variant `Segment`, expected `segment` or `arc`"},
      {R"({"shape":{"kind":"arc","a":[0,0],"b":[1,1]}})", "missing field `bulge`"},
      {R"({"shape":{"kind":"arc","bulge":"x"}})", "invalid type: string \"x\", expected f32"},
      {R"({"shape":null})", "invalid type: unit value, expected internally tagged enum WallShape"},
      {R"({"shape":["segment",[0,0]]})", "invalid length 1, expected struct variant WallShape::Segment with 2 elements"},
      {R"({"shape":["segment",[0,0],[1,0],[2,2]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"shape":[]})", "missing field `kind`"},
      {R"({"shape":["arc",[0,0],[1,0],3]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<Shaped>(c.text), c.error) << c.text;
}

TEST(Union, FailuresInsideAreReportedWhereTheEnclosingReaderStands) {
  // A union is taken in whole before its variant is read, so a fault inside it is placed
  // where reading stood afterwards: past the separator in a list, nowhere at the top.
  EXPECT_EQ(text_result<std::vector<WallShape>>(R"([{"kind":"arc"}, {"kind":"segment"}])"),
            "missing field `a` at line 1 column 17");
  // The bad element ends at column 15 and a space follows, so column 17 is the closing bracket.
  EXPECT_EQ(text_result<std::vector<WallShape>>(R"([{"kind":"arc"} ])"), "missing field `a` at line 1 column 17");
  // With nothing around the union, no enclosing reader adds a position, and the message ends
  // without one.
  EXPECT_EQ(text_result<WallShape>(R"({"kind":"arc"})"), "missing field `a`");
}

TEST(Union, WritesTheTagFirst) {
  Shaped s{Arc{{0, 0}, {1, 1}, 0.5f}, 3};
  EXPECT_EQ(to_text(s), R"({"shape":{"kind":"arc","a":[0.0,0.0],"b":[1.0,1.0],"bulge":0.5},"count":3})");
  auto back = read_text<Shaped>(to_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Arc>(back->shape).bulge, 0.5f);
}

// Where a plain read would refuse trailing characters, this stops after one value. `end` is the
// offset just past it: {"size":5} is 10 characters long, so the caller can go on from index 10.
TEST(RecordText, PrefixLeavesWhatFollows) {
  auto r = read_text_prefix<Grid>(R"({"size":5} tail)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value.size, 5.0f);
  EXPECT_EQ(r->end, 10u);
}

TEST(Union, BufferedEnumsTakeAnEmptyObjectAsUnit) {
  // Inside a union the enum is read from the buffered members, which accept {} for a unit;
  // an already-parsed Value does not.
  EXPECT_EQ(text_result<Mark>(R"({"op":"marked","style":{"hex_cols":{}}})"), "ok");
  EXPECT_EQ(value_result<Mark>(R"({"op":"marked","style":{"hex_cols":{}}})"), "invalid type: map, expected unit");
  EXPECT_EQ(text_result<Mark>(R"({"op":"marked","style":{"hex_cols":1}})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(text_result<Mark>(R"({"op":"marked","style":5})"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(text_result<Mark>(R"({"op":"marked","style":{}})"), "invalid value: map, expected map with a single key");
  auto mark = read_text<Mark>(R"({"style":"gridless","op":"marked","note":null})");
  ASSERT_TRUE(mark) << mark.error().text();
  EXPECT_EQ(std::get<Marked>(*mark).style, GridKind::gridless);
}

// Errors in the tag itself carry a column because the tag is read from the text directly; errors
// in the elements after it come from the buffer and have none here.
TEST(Union, PositionalFormCountsMembersAfterTheTag) {
  // A member that may be absent from an object can still be required in the array form.
  EXPECT_EQ(text_result<Mark>(R"(["marked","square"])"),
            "invalid length 1, expected struct variant Mark::Marked with 2 elements");
  EXPECT_EQ(text_result<Mark>(R"(["marked","square",null])"), "ok");
  EXPECT_EQ(text_result<Mark>(R"(["cleared"])"), "ok");
  EXPECT_EQ(text_result<Mark>(R"(["cleared",1,2])"), "invalid length 2, expected 0 elements in sequence");
  EXPECT_EQ(text_result<Mark>(R"({"op":"cleared","x":1})"), "ok");
  EXPECT_EQ(text_result<Mark>(R"([5])"), "invalid value: integer `5`, expected variant index 0 <= i < 3 at line 1 column 2");
  EXPECT_EQ(text_result<Mark>(R"([null])"), "invalid type: unit value, expected variant identifier at line 1 column 5");
  EXPECT_EQ(to_text(Mark{Cleared{}}), R"({"op":"cleared"})");
  EXPECT_EQ(to_text(Mark{Marked{GridKind::hex_rows, "n"}}), R"({"op":"marked","style":"hex_rows","note":"n"})");
}

TEST(Custom, UnionAlternativeWithItsOwnRules) {
  // Reading from text passes both `n` members to the hook, even with the tag between them, which
  // the sum of 5 depends on.
  auto mark = read_text<Mark>(R"({"n":2,"op":"counted","n":3})");
  ASSERT_TRUE(mark) << mark.error().text();
  EXPECT_EQ(std::get<Counted>(*mark).n, 5);
  EXPECT_EQ(text_result<Mark>(R"(["counted",1])"), "invalid type: sequence, expected struct variant Mark::Counted");
  EXPECT_EQ(to_text(*mark), R"({"op":"counted","n":5})");
}

// The same read hook is run on a text node and on a parsed one. Length errors differ in wording by
// source, because the hook hands the node on to the array reader.
TEST(Custom, HooksServeBothModels) {
  EXPECT_EQ(text_result<Path>(R"({"points":[[1,2],[3]]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 20");
  EXPECT_EQ(value_result<Path>(R"({"points":[[1,2],[3,4,5]]})"), "invalid length 3, expected fewer elements in array");
  auto path = read_text<Path>(R"({"points":[[1,2],[3,4.5]]})");
  ASSERT_TRUE(path);
  EXPECT_EQ(to_text(*path), R"({"points":[[1.0,2.0],[3.0,4.5]]})");
}

// Each key call must be followed by exactly one value, and each begin by its matching end; the
// writer places commas and indentation itself. Streamed keys keep the order of the calls, but
// members of a Value come out sorted, so `a` precedes `b` here and `e` moves to the front once the
// text has been parsed again.
TEST(Writer, StreamsCompactAndPretty) {
  std::string out;
  Writer w{out, true};
  w.begin_object();
  w.key("t");
  w.string("hello");
  w.key("list");
  w.begin_array();
  w.integer(-3);
  w.integer(std::uint64_t{18446744073709551615u});
  w.f64(2.0);
  w.f32(0.1f);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("v");
  w.value(*parse(R"({"b":[1],"a":{}})"));
  w.key("e");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"t\": \"hello\",\n  \"list\": [\n    -3,\n    18446744073709551615,\n    2.0,\n"
            "    0.10000000149011612,\n    true,\n    null,\n    {}\n  ],\n  \"v\": {\n    \"a\": {},\n"
            "    \"b\": [\n      1\n    ]\n  },\n  \"e\": []\n}");
  auto reread = parse(out);
  ASSERT_TRUE(reread);
  std::string compact;
  Writer c{compact};
  c.begin_array();
  c.value(*reread);
  c.string("x\ny");
  // Puts ready-made JSON into the output as it stands, with just the separating comma added before
  // it.
  c.raw(R"({"pre":[1]})");
  c.end_array();
  EXPECT_EQ(compact,
            R"([{"e":[],"list":[-3,18446744073709551615,2.0,0.10000000149011612,true,null,{}],"t":"hello","v":{"a":{},"b":[1]}},"x\ny",{"pre":[1]}])");
}

TEST(RecordText, DamagedTextsFailCleanly) {
  const std::string seed =
      R"({"shape":{"a":[0,0],"kind":"arc","b":[1,1],"bulge":2},"count":3,"x":[{"y":"z"}]})";
  const char alphabet[] = "{}[]\",:\\ -.e0123456789akinds";
  // A fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Positions run from 0 to the length inclusive, which allows insertion at the very end. An
      // erase drawn there does nothing.
      std::size_t at = rng() % (text.size() + 1);
      if (rng() % 2)
        text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      else if (at < text.size())
        text.erase(at, 1);
    }
    auto from_text = read_text<Shaped>(text);
    // A damaged text is free to fail; reaching this point with an error instead of a crash is all
    // that is asked of it.
    if (!from_text) continue;
    // Whatever reads from text also reads from the parsed Value, to the same record.
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    auto from_value = read<Shaped>(*value);
    ASSERT_TRUE(from_value) << text << " " << from_value.error().text();
    // Shaped has no equality operator, so the two records are compared by what they write.
    EXPECT_EQ(to_text(*from_text), to_text(*from_value)) << text;
  }
}

}  // namespace
}  // namespace kestu::json
