/*
 * Exercises how schema strings are checked: patterns, their limits, and the date and time formats.
 * Most tests walk a local table, so a new case is a new row. A pattern goes through
 * compile_schema_pattern, which gives a compiled form or an error text; the compiled form is kept
 * in a SchemaPatterns map under the pattern's own text, and PatternSearch finds it there and runs
 * it within a time allowance. The tests tell refusals apart by their wording: not a regular
 * expression, one this server cannot match, too much memory, too long. The format test at the end
 * shares nothing with the patterns.
 */
#include "server/systems/schema_strings.hpp"

#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using ::testing::HasSubstr;

// Runs one pattern over one text from compiling to searching. An error may come from either step,
// so callers that care which must look at its text. The search is not anchored: "b" is found in
// "abc" unless the pattern itself has ^ and $.
std::expected<bool, std::string> matches(std::string_view pattern, std::string_view text) {
  SchemaPatterns patterns;
  auto regex = compile_schema_pattern(pattern);
  if (!regex) return std::unexpected(regex.error());
  // The key must be the exact pattern text, because the search below asks for the pattern by that
  // text and not by the compiled object.
  patterns.emplace(std::string(pattern), std::move(*regex));
  // Ten seconds is far more than the small table cases need, so their outcome depends on meaning
  // and not on time. The map is declared first and so outlives the search built on it.
  PatternSearch search(patterns, 10s);
  return search.search(std::string(pattern), text);
}

// What Node 20 answers for `new RegExp(pattern, "u").test(text)`; a SyntaxError is no pattern.
enum class Node : std::uint8_t { no_match, match, syntax_error };

// Patterns are read as ECMAScript reads them, and mean what they mean there: the table holds
// Node's answers, taken by running it on each case.
TEST(SchemaPatterns, PatternsMeanWhatNodeTakesThemToMean) {
  using enum Node;
  struct Case {
    // The sv suffix matters in the rows: it takes the length from the literal, so "\0a"sv is two
    // characters, where a plain literal turned into a view would end at the NUL and be empty.
    std::string_view pattern, text;
    Node node;
  };
  // Texts outside ASCII are spelled as UTF-8 bytes in octal: "\331\243" is D9 A3, the digit
  // U+0663, which \d refuses but \p{gc=Nd} takes. In "^[a-z--b]$" the class is the range a to z
  // and then the range - to b (2D to 62), which is why "5" (35) matches. In "^(a)?\1b$" the group
  // takes no part on "b", and a reference to such a group matches the empty string.
  const Case cases[] = {
      {"^[a-z--b]$"sv, "b"sv, match},
      {"^[a-z--b]$"sv, "5"sv, match},
      {"^[0-9--5]$"sv, "5"sv, match},
      {"^[0-9--5]$"sv, "4"sv, match},
      {"^[^a-z--b]$"sv, "b"sv, no_match},
      {"^(a)?\\1b$"sv, "b"sv, match},
      {"^\\1(a)$"sv, "a"sv, match},
      {"^(?<n>\\k<n>a)$"sv, "a"sv, match},
      {"^(?!(a)?\\1b$)"sv, "b"sv, no_match},
      {""sv, "anything"sv, match},
      {""sv, ""sv, match},
      {"[]+"sv, "x"sv, no_match},
      {"^x[]*$"sv, "x"sv, match},
      {"^x[]*$"sv, "xy"sv, no_match},
      {"[--]"sv, "-"sv, match},
      {"[--]"sv, "a"sv, no_match},
      {"(?<a_b>x)"sv, "x"sv, match},
      {"^\\k<n>(?<n>a)$"sv, "a"sv, match},
      {"^(?<n>a)\\k<n>$"sv, "aa"sv, match},
      {"^abc$"sv, "abc"sv, match},
      {"^abc$"sv, "abc\n"sv, no_match},
      {"b"sv, "abc"sv, match},
      {"^[A-Z][a-z]+$"sv, "Hello"sv, match},
      {"^\\d{3}-\\d{4}$"sv, "555-1234"sv, match},
      {"^(foo|bar)+$"sv, "foobarfoo"sv, match},
      {"^a*?b$"sv, "aab"sv, match},
      {"^(?:x|y){2,3}$"sv, "xyxy"sv, no_match},
      {"^\\d+$"sv, "123"sv, match},
      {"^\\d+$"sv, "\331\243"sv, no_match},
      {"^\\D$"sv, "\331\243"sv, match},
      {"^\\w+$"sv, "abc_9"sv, match},
      {"^\\w+$"sv, "\303\251"sv, no_match},
      {"\\bcat\\b"sv, "a cat sat"sv, match},
      {"\\bcat\\b"sv, "\303\251cat"sv, match},
      {"\\Bat"sv, "cat"sv, match},
      {"^\\s$"sv, "\013"sv, match},
      {"^\\s$"sv, "\357\273\277"sv, match},
      {"^\\s$"sv, "\343\200\200"sv, match},
      {"^\\s$"sv, "\302\205"sv, no_match},
      {"^\\S$"sv, "x"sv, match},
      {"^[\\S]$"sv, " "sv, no_match},
      {"^[^\\s]$"sv, "x"sv, match},
      {"^[^\\p{L}\\D]$"sv, "\357\273\277"sv, no_match},
      {"^[^\\p{L}\\D]$"sv, "5"sv, match},
      {"^[^\\p{L}\\W]+$"sv, "\342\200\250"sv, no_match},
      {"^[\\s\\d]+$"sv, " 1\302\240"sv, match},
      {"^.$"sv, "\f"sv, match},
      {"^.$"sv, "\n"sv, no_match},
      {"^.$"sv, "\r"sv, no_match},
      {"^.$"sv, "\342\200\250"sv, no_match},
      {"^.$"sv, "\302\205"sv, match},
      {"^.$"sv, "\303\251"sv, match},
      {"^.$"sv, "\360\237\230\200"sv, match},
      {"^..$"sv, "\360\237\230\200"sv, no_match},
      {"^a$"sv, "a\n"sv, no_match},
      {"a$"sv, "ba"sv, match},
      {"^$"sv, ""sv, match},
      {"^\\u{1F600}$"sv, "\360\237\230\200"sv, match},
      {"^\\uD83D\\uDE00$"sv, "\360\237\230\200"sv, match},
      {"^[\\u{1F600}-\\u{1F64F}]$"sv, "\360\237\230\203"sv, match},
      {"^\\x41\\u0042\\u{43}$"sv, "ABC"sv, match},
      {"^\\p{L}+$"sv, "\303\251t\303\251"sv, match},
      {"^\\p{Lu}$"sv, "\303\211"sv, match},
      {"^\\p{Letter}$"sv, "a"sv, match},
      {"^\\p{Script=Greek}+$"sv, "\316\261\316\262"sv, match},
      {"^\\p{sc=Grek}$"sv, "a"sv, no_match},
      {"^\\P{L}$"sv, "1"sv, match},
      {"^[\\p{N}x]+$"sv, "x5"sv, match},
      {"\\p{Assigned}"sv, "a"sv, match},
      {"^\\P{Assigned}$"sv, "\315\270"sv, match},
      {"^\\p{gc=Nd}$"sv, "\331\243"sv, match},
      {"^\\0$"sv, "\000"sv, match},
      {"^\\cJ$"sv, "\n"sv, match},
      {"^\\/\\.$"sv, "/."sv, match},
      {"^[\\b]$"sv, "\b"sv, match},
      {"^\\v$"sv, "\013"sv, match},
      {"^\\t\\n\\r\\f$"sv, "\t\n\r\f"sv, match},
      {"^[[]$"sv, "["sv, match},
      {"^[a&&b]+$"sv, "a&b"sv, match},
      {"^[:a]+$"sv, ":a"sv, match},
      {"^[^]$"sv, "\n"sv, match},
      {"[]"sv, "anything"sv, no_match},
      {"^[\\d-]+$"sv, "1-"sv, match},
      {"^[-a]+$"sv, "-a"sv, match},
      {"^[\\-]$"sv, "-"sv, match},
      {"^[\\]]$"sv, "]"sv, match},
      {"^(a)\\1$"sv, "aa"sv, match},
      {"^(?<x>b)\\k<x>$"sv, "bb"sv, match},
      {"^(a)|\\1b$"sv, "b"sv, match},
      {"^(?:(a)|b)\\1$"sv, "b"sv, match},
      {"^(?=(a))\\1"sv, "a"sv, match},
      {"^(?!(a)b)\\1c$"sv, "c"sv, match},
      {"^(?:([\"'])[^\"']*\\1\\s*)+$"sv, "'a' \"b\""sv, match},
      {"^(a)*\\1$"sv, "aa"sv, match},
      {"[ab]\\1{2}()."sv, "bbb"sv, match},
      {"^\\1+()b$"sv, "b"sv, match},
      {"^(a)\\1{2}$"sv, "aaa"sv, match},
      {"^(a)\\1{2}$"sv, "aa"sv, no_match},
      {"^(?:(a)b)+\\1$"sv, "ababa"sv, match},
      {"(?<=a)b"sv, "ab"sv, match},
      {"(?<!a)b"sv, "ab"sv, no_match},
      {"(?<=\\$)\\d+"sv, "$42"sv, match},
      {"^x{2}$"sv, "xx"sv, match},
      {"^x{1,}$"sv, "xxx"sv, match},
      {"^x{0}$"sv, ""sv, match},
      {"(?<$x>a)\\k<$x>"sv, "aa"sv, match},
      {"(?<\303\251>a)\\k<\303\251>"sv, "aa"sv, match},
      {"(?<\\u0061>a)\\k<a>"sv, "aa"sv, match},
      {"a{"sv, "a{"sv, syntax_error},
      {"^{}$"sv, "{}"sv, syntax_error},
      {"]"sv, "]"sv, syntax_error},
      {"}"sv, "}"sv, syntax_error},
      {"^\\Q$"sv, "Q"sv, syntax_error},
      {"^\\e$"sv, "e"sv, syntax_error},
      {"^[\\d-z]+$"sv, "5"sv, syntax_error},
      {"(("sv, ""sv, syntax_error},
      {"[abc"sv, ""sv, syntax_error},
      {"a\\"sv, ""sv, syntax_error},
      {"*a"sv, ""sv, syntax_error},
      {"a{2,1}"sv, ""sv, syntax_error},
      {"(?i)a"sv, "a"sv, syntax_error},
      {"a++"sv, "a"sv, syntax_error},
      {"\\8"sv, "8"sv, syntax_error},
      {"(?<a>x)|(?<a>y)"sv, "x"sv, syntax_error},
      {"(?=a)*"sv, "a"sv, syntax_error},
      {"\\p{Greek}"sv, "\316\261"sv, syntax_error},
      {"\\01"sv, "\001"sv, syntax_error},
      {"[\\B]"sv, "B"sv, syntax_error},
      {"\\k<zz>"sv, ""sv, syntax_error},
      {"(?<=a)?b"sv, "b"sv, syntax_error},
      {"\\c1"sv, ""sv, syntax_error},
      {"\\u{110000}"sv, ""sv, syntax_error},
      {"\\x4"sv, ""sv, syntax_error},
      {"(?<1a>x)"sv, ""sv, syntax_error},
      {"\\p{letter}"sv, "a"sv, syntax_error},
      {"a)"sv, ""sv, syntax_error},
      {"(?<a>"sv, ""sv, syntax_error},
      // A count of exactly one, lazy or not, is one.
      {"^[A-Z]{1}?[0-9]{3}$"sv, "123"sv, no_match},
      {"^[A-Z]{1}?[0-9]{3}$"sv, "A123"sv, match},
      {"^a{1,1}?$"sv, ""sv, no_match},
      {"^a{0}?b$"sv, "b"sv, match},
      {"^a{2}?$"sv, "aa"sv, match},
      // Negated properties share characters: a repetition of one gives some back to the next.
      {"\\P{Pi}+\\P{Cc}"sv, "ab"sv, match},
      {"^\\P{Pi}*\\p{Assigned}"sv, "\0a"sv, match},
      {"^[^\\p{Pi}]+[^\\p{Cc}]$"sv, "ab"sv, match},
      {"^\\P{L}+\\P{N}$"sv, "--"sv, match},
      {"^\\p{L}+\\p{Ll}$"sv, "ab"sv, match},
      // Classes of ranges that overlap, and sets taken out of a negated class.
      {"^[\\u0100-\\u0200\\u0150-\\u0300]+$"sv, "\u0250"sv, match},
      {"^[^\\D5]$"sv, "5"sv, no_match},
      {"^[^\\D5]$"sv, "4"sv, match},
      {"^[^]$"sv, "\U00010000"sv, match},
      {"^[\\s\\S]$"sv, "x"sv, match},
      {"^[^\\W\\d]+$"sv, "a_"sv, match},
      {"^[^\\W\\d]+$"sv, "a1"sv, no_match},
  };
  for (const auto& [pattern, text, node] : cases) {
    auto result = matches(pattern, text);
    if (node == syntax_error) {
      // A failed ASSERT leaves the whole test, so rows after it are not tried; a failed EXPECT
      // lets the loop go on.
      ASSERT_FALSE(result) << pattern;
      // The wording is checked as well, since a search that ran out of time or memory would also
      // come back as an error.
      EXPECT_THAT(result.error(), HasSubstr("is not a regular expression this server reads")) << pattern;
      // There is no bool to compare here, and reading *result on an error would be undefined.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(result) << pattern << ": " << result.error();
    EXPECT_EQ(*result, node == match) << pattern << " on \"" << text << "\"";
  }
}

// ECMAScript patterns PCRE2 would match otherwise, or not at all, are refused at load, with why.
TEST(SchemaPatterns, WhatThisServerCannotMatchIsRefusedWithTheReason) {
  struct Case {
    std::string_view pattern;
    // A fragment of the refusal, not the whole message; the fixed wording around it is checked
    // separately in the loop.
    std::string_view reason;
  };
  // The third row shows why captures matter. On "ab", the first pass of "^(?:(a)|b)+\1$" captures
  // a and the second takes b. ECMAScript clears the group at the start of each pass, so \1 is
  // empty and the text matches; PCRE2 keeps the a, would look for another one after the b, and
  // would answer no.
  const Case cases[] = {
      {"(?<=a+)b", "it looks behind by a length that is not fixed"},            // Node: "aab" matches
      {"a{100000}", "it counts repetitions past 65535"},                         // Node: no error
      {"^(?:(a)|b)+\\1$", "a repetition may have left from an earlier pass"},  // Node: "ab" matches
      {"^(?:\\1(a))+$", "a repetition may have left from an earlier pass"},    // Node: "aa" matches
      {"(?<=(a)\\1)b", "inside a look-behind, to a group of that look-behind"}, // Node: "ab" matches
      {"^(a|)+\\1b$", "a repetition whose pass may match nothing"},         // Node: "ab" does not match
      {"^(?:(a?)b?)*\\1$", "a repetition whose pass may match nothing"},      // Node: "ab" matches, "ba" not
      {"^(?:(?=(a))|b){1,2}\\1", "a repetition whose pass may match nothing"},
  };
  for (const auto& [pattern, reason] : cases) {
    auto compiled = compile_schema_pattern(pattern);
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_THAT(compiled.error(), HasSubstr("is a regular expression this server cannot match")) << pattern;
    // Without this check, a pattern refused for some other cause would pass the test.
    EXPECT_THAT(compiled.error(), HasSubstr(reason)) << pattern;
  }
  // Reading nests as deep as the groups: past PCRE2's depth it stops, before the stack would.
  const std::string deep = std::string(100'000, '(') + std::string(100'000, ')');
  auto nested = compile_schema_pattern(deep);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error(), HasSubstr("it nests groups more than 250 deep"));
  // The limit itself is still accepted: 250 nested groups compile.
  EXPECT_TRUE(compile_schema_pattern(std::string(250, '(') + std::string(250, ')')));
  // PCRE2 holds a compiled pattern in 64 KiB.
  auto large = compile_schema_pattern(std::string(70'000, 'a'));
  // 70,000 literal characters need at least a byte each, which is already more than the 65,536
  // available.
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error(), HasSubstr("cannot match: regular expression is too large"));
}

// A class of thousands of code points means what it says, however PCRE2 is given it.
TEST(SchemaPatterns, LongClassesMeanTheirCodePoints) {
  std::string spelled;  // U+4E00, U+4E02, ... 8,000 code points one apart from the next
  for (char32_t n = 0; n < 8000; ++n) {
    // The step of two leaves a gap after each code point, so the class cannot be folded into one
    // range. The last, with n = 7999, is 4E00 + 3E7E = 8C7E, which the first row uses to reach the
    // far end of the class.
    const char32_t c = 0x4E00 + 2 * n;
    // Encodes by hand in the three-byte form of UTF-8, which holds for the whole span 4E00 to
    // 8C7E. For 4E02 the pieces are 4, 38 and 02, giving the bytes E4 B8 82.
    spelled += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
  }
  struct Case {
    // Owned, because the rows join their patterns at run time and a view of such a temporary would
    // dangle.
    std::string pattern;
    std::string_view text;
    bool node;
  };
  // U+4E01 lies in a gap between two listed code points, so it fails if the class was widened into
  // a range. The rows with \p{Lu} check that a property and the long list act as one class:
  // negated, it must shut out both "A" and U+4E02, and still admit "a".
  const Case cases[] = {
      {"^[" + spelled + "]+$", "\u4E00\u4E02\u8C7E", true},
      {"^[" + spelled + "]+$", "\u4E01", false},
      {"^[^" + spelled + "]$", "\u4E01", true},
      {"^[^" + spelled + "]$", "\u4E02", false},
      {"^[" + spelled + "\\p{Lu}]$", "A", true},
      {"^[" + spelled + "\\p{Lu}]$", "a", false},
      {"^[^" + spelled + "\\p{Lu}]$", "a", true},
      {"^[^" + spelled + "\\p{Lu}]$", "A", false},
      {"^[^" + spelled + "\\p{Lu}]$", "\u4E02", false},
      {"(?<=[" + spelled + "])b", "\u4E02b", true},
  };
  for (const auto& [pattern, text, node] : cases) {
    auto result = matches(pattern, text);
    ASSERT_TRUE(result) << result.error();
    // The pattern is some 24,000 bytes long, so only its start is printed, enough to tell a
    // negated class from a plain one.
    EXPECT_EQ(*result, node) << pattern.substr(0, 3) << " on \"" << text << "\"";
  }
}

TEST(SchemaPatterns, WhatIsNoRegularExpressionIsRefused) {
  for (std::string_view pattern : {"((", "[abc", "a\\", "*a", "a{2,1}"}) {
    // Compiles without searching, so the refusal is known to come at load, before there is a text.
    auto compiled = compile_schema_pattern(pattern);
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_THAT(compiled.error(), HasSubstr("is not a regular expression")) << pattern;
  }
}

// Matching keeps its backtracking on the heap and within one allowance for all of a check.
TEST(SchemaPatterns, MatchingIsBoundedInMemoryAndTime) {
  // Comparing the result with true fails for an error as well as for false, so this also proves
  // that no limit was reached.
  EXPECT_EQ(matches("^(a|b)*$", std::string(100'000, 'a')), true);  // std::regex overflowed the stack

  // Forty times the text of the line above, and the memory limit must be what stops it: the ten
  // seconds of matches() would give another message.
  auto huge = matches("^(a|b)*$", std::string(4'000'000, 'a'));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), HasSubstr("needs too much memory"));

  SchemaPatterns patterns;
  // Forty letters can be divided among the passes of the outer group in 2^39 ways, and the b at
  // the end of the text makes each of them fail at $.
  const std::string costly = "^(a+)+$";
  // Dereferenced without a check, so the pattern must be one that compiles.
  patterns.emplace(costly, *compile_schema_pattern(costly));
  // The allowance belongs to this object and not to a single call, so both searches below have to
  // go through the same one.
  PatternSearch search(patterns, 50ms);
  auto slow = search.search(costly, std::string(40, 'a') + "b");
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), HasSubstr("takes too long"));
  // The allowance is spent: every later match of the check is refused too.
  auto after = search.search(costly, "a");
  // By itself "a" matches at once, so only the spent allowance can explain a refusal.
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error(), HasSubstr("takes too long"));

  // A check ends near its allowance whatever one step of matching costs: a back reference that
  // compares more of the text at each step, a long class scanned along a long text. (Each took
  // seconds; the bound below is far from both.)
  std::string spelled, scanned;
  for (char32_t n = 0; n < 8000; ++n) {
    const char32_t c = 0x4E00 + 2 * n;
    const std::string character{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                static_cast<char>(0x80 | (c & 0x3F))};
    spelled += character;
    // Each character is repeated 40 times, which makes 320,000 characters in 960,000 bytes, all of
    // them inside the class.
    for (int copies = 0; copies < 40; ++copies) scanned += character;
  }
  // Both texts end in a character the pattern cannot take, so $ cannot hold after the long run and
  // the matcher has to try other ways to divide it.
  const std::pair<std::string, std::string> slow_cases[] = {
      {"^(a+)\\1*$", std::string(200'000, 'a') + "b"},
      {"^[" + spelled + "]*$", scanned + "a"},
  };
  for (const auto& [pattern, text] : slow_cases) {
    // A fresh map and search for each case; a shared search would refuse the second case with what
    // the first had spent.
    SchemaPatterns one;
    one.emplace(pattern, *compile_schema_pattern(pattern));
    PatternSearch bounded(one, 50ms);
    // Started after compiling, so only matching is measured, and on a steady clock, which changes
    // to the system time do not disturb.
    const auto start = std::chrono::steady_clock::now();
    auto result = bounded.search(pattern, text);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << pattern.substr(0, 8);
    EXPECT_THAT(result.error(), HasSubstr("takes too long"));
    // Two seconds is 40 times the allowance, which leaves room for a slow machine and for work
    // done between two looks at the clock.
    EXPECT_LT(spent, 2s) << pattern.substr(0, 8);
  }
}

// Each text is put to all three readers, so a row also shows what the other two must refuse: a
// full date-time is neither a date nor a time.
TEST(SchemaFormats, DatesAndTimesAreReadByTheirGrammar) {
  struct Case {
    std::string_view text;
    bool date, time, date_time;
  };
  // Days follow the calendar: 2024 is a leap year, so February 29 passes and 30 does not. A year
  // may have more than four digits. Second 60 is accepted at 23:59 local time even with the offset
  // +02:00, which is 21:59:60 in UTC. A time needs an offset or Z, and t and z may be lower case,
  // but a space may not stand for the T.
  const Case cases[] = {
      {"2024-02-29", true, false, false},
      {"12345-12-31", true, false, false},
      {"2024-02-30", false, false, false},
      {"2024-04-31", false, false, false},
      {"2024-13-01", false, false, false},
      {"2024-00-10", false, false, false},
      {"2024-1-01", false, false, false},
      {"-01-01", false, false, false},
      {"16:52:45Z", false, true, false},
      {"23:59:60.123+02:00", false, true, false},
      {"16:52:45z", false, true, false},
      {"24:00:00Z", false, false, false},
      {"16:52:45", false, false, false},
      {"16:52:45|02:00", false, false, false},
      {"16:52:45.Z", false, false, false},
      {"16:52:45+24:00", false, false, false},
      {"2024-07-18T16:52:45Z", false, false, true},
      {"2024-07-18t16:52:45-05:30", false, false, true},
      {"2024-07-18 16:52:45Z", false, false, false},
      {"2024-07-18T", false, false, false},
  };
  for (const auto& [text, date, time, date_time] : cases) {
    EXPECT_EQ(is_schema_date(text), date) << text;
    EXPECT_EQ(is_schema_time(text), time) << text;
    EXPECT_EQ(is_schema_date_time(text), date_time) << text;
  }
  // A year of any length is read without recursion.
  EXPECT_TRUE(is_schema_date(std::string(1'000'000, '1') + "-01-01"));
}

}  // namespace
}  // namespace kestu::server
