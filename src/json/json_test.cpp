/*
 * Pins the JSON layer to exact results: error texts with line and column, the form numbers are
 * held in, the spelling of floats and the rules of equality. Many of the writer tests take their
 * input from parse, so a reader fault can surface there too. The damaged-text test at the end
 * reads the same text with parse and parse_tree and compares value or error, turning the tree's
 * byte offset into a line and column with position_at. The tests share no state and may run in any
 * order.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestu::json {
namespace {

struct SyntaxCase {
  std::string_view text;
  std::string_view message;
  std::size_t line;
  std::size_t column;
};

TEST(Parse, SyntaxErrorsCarryTheReadersTextAndPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {"x", "expected value", 1, 1},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"1 2", "trailing characters", 1, 3},
      {"{} x", "trailing characters", 1, 4},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 7},
      {R"("\ud800")", "unexpected end of hex escape", 1, 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
      {R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\u00)", "EOF while parsing a string", 1, 5},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xc3\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},  // an encoded surrogate
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ea", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"[true, fals]", "expected ident", 1, 12},
      {"[1,\n 2,\n x]", "expected value", 3, 2},
      {"{\n\"a\": [\r\n1,,", "expected value", 3, 3},
  };
  // A row that parses, or an error without a position, ends the test, because error() and
  // *position may not be read then. A wrong text or place is noted and the later rows still run.
  for (const auto& c : cases) {
    auto result = parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
    ASSERT_TRUE(result.error().position) << c.text;
    EXPECT_EQ(*result.error().position, (Position{c.line, c.column})) << c.text;
  }
}

TEST(Parse, ErrorTextAppendsThePosition) {
  EXPECT_EQ(parse("[1 2]").error().text(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ((Error{"missing field `id`", std::nullopt}).text(), "missing field `id`");
}

// Puts the number 1 inside depth levels. An object level adds the five bytes {"a": and an array
// level adds one, which the columns expected below depend on.
std::string nested(std::size_t depth, char open, char close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string{"{\"a\":"} : std::string{open};
  text += "1";
  text.append(depth, close);
  return text;
}

// 127 levels are accepted and opening the 128th fails, for arrays and objects alike. The 128th `[`
// is at offset 127 and counts as read, so the column is 128.
TEST(Parse, NestingStopsAtTheRecursionLimit) {
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  EXPECT_TRUE(parse(nested(127, '{', '}')));
  auto arrays = parse(nested(128, '[', ']'));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().text(), "recursion limit exceeded at line 1 column 128");
  auto objects = parse(nested(128, '{', '}'));
  ASSERT_FALSE(objects);
  // The 128th brace comes after 127 * 5 = 635 bytes, and counting the brace itself gives 636.
  EXPECT_EQ(objects.error().text(), "recursion limit exceeded at line 1 column 636");
}

TEST(Parse, NumbersKeepTheFormTheyAreWrittenIn) {
  auto check = [](std::string_view text, Value::value_t type) -> Value {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    if (!v) return {};
    EXPECT_EQ(v->type(), type) << text;
    return *v;
  };
  using T = Value::value_t;
  EXPECT_EQ(check("0", T::number_unsigned).get<std::uint64_t>(), 0u);
  EXPECT_EQ(check("9999999999999999999", T::number_unsigned).get<std::uint64_t>(), 9999999999999999999u);
  EXPECT_EQ(check("18446744073709551615", T::number_unsigned).get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(check("18446744073709551616", T::number_float).get<double>(), 18446744073709551616.0);
  // The magnitude 2^63 is still an integer, as i64 reaches one further below zero than above it;
  // 2^63 + 1 is a float.
  EXPECT_EQ(check("-9223372036854775808", T::number_integer).get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(check("-9223372036854775809", T::number_float).get<double>(), -9223372036854775809.0);
  // An i64 has no negative zero, so -0 must be a double. signbit is asked because 0.0 == -0.0
  // would hide a lost sign.
  Value negative_zero = check("-0", T::number_float);
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
  EXPECT_EQ(check("1.0", T::number_float).get<double>(), 1.0);
  EXPECT_EQ(check("1e2", T::number_float).get<double>(), 100.0);
  EXPECT_EQ(check("-12.5E-1", T::number_float).get<double>(), -1.25);
  EXPECT_EQ(check("1e-400", T::number_float).get<double>(), 0.0);
  EXPECT_EQ(check("0.1", T::number_float).get<double>(), 0.1);
  EXPECT_EQ(check("2.2250738585072014e-308", T::number_float).get<double>(), 2.2250738585072014e-308);
}

// The second and third strings must end up as the same bytes: the escape pair d83d de00 joins to
// the one code point U+1F600, and text already in UTF-8 is taken over unchanged.
TEST(Parse, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀"])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "é😀");
  EXPECT_EQ((*v)[2].get<std::string>(), "é😀");
}

TEST(Parse, RepeatedMemberKeepsTheLaterValue) {
  auto v = parse(R"({"a":1,"b":[],"a":{"x":true}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":{"x":true},"b":[]})");
}

// The value takes offsets 1 to 12, so end is 13. The x at offset 14 does not trouble parse_prefix;
// expect_end reports it at column 15, as the byte counts as read.
TEST(Parse, PrefixStopsBehindTheValue) {
  auto p = parse_prefix(R"( {"t":"ping"} x)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->end, 13u);
  EXPECT_EQ(write(p->value), R"({"t":"ping"})");
  EXPECT_EQ(parse_prefix("").error().text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(expect_end(R"( {"t":"ping"} x)", p->end).error().text(), "trailing characters at line 1 column 15");
  EXPECT_TRUE(expect_end("{} \t\r\n", 2));
  EXPECT_TRUE(expect_end("{}", 2));
}

// The rows sit on both sides of the switch between forms: 1e15 is written out and 1e16 is not,
// 0.00001 is written out and 0.000001 is not. The widened 0.1f shows the digits of the double it
// became, not 0.1.
TEST(Write, FloatsUseTheShortestRoundTripForm) {
  const std::pair<double, std::string_view> cases[] = {
      {0.1, "0.1"},
      {4.0, "4.0"},
      {1.0, "1.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000012, "1.2e-6"},
      {12.34, "12.34"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write(Value(value)), text) << text;
    EXPECT_EQ(compact_size(Value(value)), text.size()) << text;
  }
}

TEST(Write, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  Value v = std::string{"a\"b\\c/d\x01\b\f\n\r\t\x1f\x7f é"};
  EXPECT_EQ(write(v), "\"a\\\"b\\\\c/d\\u0001\\b\\f\\n\\r\\t\\u001f\x7f é\"");
}

TEST(Write, CompactAndPrettyForms) {
  auto v = parse(R"({"b":[],"a":[1,{},-2,{"c":null}],"d":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":[1,{},-2,{"c":null}],"b":[],"d":{}})");
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {},\n    -2,\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": [],\n  \"d\": {}\n}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  std::string out = "x";
  write_to(out, *v);
  EXPECT_EQ(out, "x" + write(*v));
}

TEST(Write, CompactSizeMatchesTheWrittenText) {
  const char* texts[] = {
      R"({"a":[1,{},-2,{"c":null}],"b":[],"d":{}})",
      R"(["\u0001\"\\é", true, false, null, 0, -9223372036854775808, 18446744073709551615, 1.5e300])",
      R"({"ke\"y":{"x":[[],[[]]]},"":""})",
      "-12",
      "3.25",
  };
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(compact_size(*v), write(*v).size()) << text;
  }
  // Values made in code rather than read: operator[] turns the null Value into an object, -5 is
  // held signed, 7u unsigned, and 0.25f becomes a double with no rounding.
  Value built;
  built["n"] = -5;
  built["u"] = 7u;
  built["f"] = 0.25f;
  EXPECT_EQ(compact_size(built), write(built).size());
}

TEST(Write, TextReadsBackEqual) {
  auto v = parse(R"({"a":[1,-1,1.5,"x\u0000y",{"b":null}],"c":1e300,"d":-0.0})");
  ASSERT_TRUE(v);
  auto again = parse(write(*v));
  ASSERT_TRUE(again);
  EXPECT_TRUE(equal(*v, *again));
  auto pretty = parse(write_pretty(*v));
  ASSERT_TRUE(pretty);
  EXPECT_TRUE(equal(*v, *pretty));
}

TEST(Equal, IntegersAndFloatsDiffer) {
  auto p = [](std::string_view text) { return *parse(text); };
  EXPECT_FALSE(equal(p("1"), p("1.0")));
  EXPECT_FALSE(equal(p(R"({"a":1})"), p(R"({"a":1.0})")));
  EXPECT_TRUE(equal(p("1.0"), p("1e0")));
  EXPECT_TRUE(equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
  // Both sides have the same 64 bits, so comparing after a plain cast would call them equal; the
  // sign has to be looked at.
  EXPECT_FALSE(equal(Value(std::int64_t{-1}), Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_TRUE(equal(p("0.0"), p("-0.0")));
  EXPECT_TRUE(equal(p(R"({"a":[1,{"b":"c"}]})"), p(R"({"a":[1,{"b":"c"}]})")));
  EXPECT_FALSE(equal(p(R"({"a":[1,{"b":"c"}]})"), p(R"({"a":[1,{"b":"d"}]})")));
  EXPECT_FALSE(equal(p(R"({"a":1})"), p(R"({"b":1})")));
  EXPECT_FALSE(equal(p("[1]"), p("[1,2]")));
  EXPECT_FALSE(equal(p("null"), p("false")));
  EXPECT_FALSE(equal(p(R"("1")"), p("1")));
}

}  // namespace
}  // namespace kestu::json

#include <random>

#include "json/text_tree.hpp"

namespace kestu::json {
namespace {

// Damaged texts: the Value reader and the positioned tree must agree on every one,
// value or error, and neither may misbehave.
TEST(Parse, ValueReaderAndTextTreeAgreeOnDamagedTexts) {
  // Holds null, booleans, the three number forms, strings with escapes and a surrogate pair,
  // containers, -0 and a repeated "a", so small edits reach many paths of the readers.
  const std::string seed =
      R"({"a":[1,-2,3.5e2,"x\u00e9\n",{"b":null,"c":true}],"d":"\ud83d\ude00","e":{},"f":[],"g":-0,"a":false})";
  // Besides JSON's own bytes there are a control character, the two halves of é as separate picks,
  // and 0xff, which never occurs in UTF-8.
  const char alphabet[] = "{}[]\",:\\ -+.eE0123456789abcdefnrtu\x01\xc3\xa9\xff";
  // The fixed seed makes a failure repeatable, and plain % keeps the picks the same from one
  // standard library to another, which the standard distributions do not promise.
  std::mt19937 rng(1234);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the length: the insert then appends, the erase is skipped and the cut changes
      // nothing.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    auto value = parse(text);
    TextTree tree = parse_tree(text, true);
    if (value) {
      ASSERT_FALSE(tree.error) << text;
      ASSERT_FALSE(tree.nodes.empty()) << text;
      EXPECT_TRUE(equal(*value, tree_to_value(tree, 0))) << text;
      auto again = parse(write(*value));
      ASSERT_TRUE(again) << text;
      EXPECT_TRUE(equal(*value, *again)) << text;
      EXPECT_EQ(compact_size(*value), write(*value).size()) << text;
    } else {
      ASSERT_TRUE(tree.error) << text;
      EXPECT_EQ(tree.error->message, value.error().message) << text;
      // The tree reports a byte offset and parse a line and column, so the offset is converted
      // before comparing.
      EXPECT_EQ(position_at(text, tree.error->offset), *value.error().position) << text;
    }
  }
}

}  // namespace
}  // namespace kestu::json
