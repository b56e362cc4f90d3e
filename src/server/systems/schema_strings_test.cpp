#include "server/systems/schema_strings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::expected<bool, std::string> matches(std::string_view pattern, std::string_view text) {
  SchemaPatterns patterns;
  auto regex = compile_schema_pattern(pattern);
  if (!regex) return std::unexpected(regex.error());
  patterns.emplace(std::string(pattern), std::move(*regex));
  PatternSearch search(patterns, 10s);
  return search.search(std::string(pattern), text);
}

// Each pattern means what it means in ECMAScript (a browser's RegExp without flags), where ICU
// would read it otherwise.
TEST(SchemaPatterns, PatternsMeanWhatTheyMeanInEcmaScript) {
  struct Case {
    std::string_view pattern, text;
    bool found;
  };
  const Case cases[] = {
      {"^abc$", "abc", true},
      {"^abc$", "abc\n", false},  // ICU's $ would match before a final line end
      {"^\\d+$", "123", true},
      {"^\\d+$", "\xD9\xA3", false},  // an Arabic-Indic digit is no \d
      {"^\\w+$", "abc_9", true},
      {"^\\w+$", "\xC3\xA9", false},  // é is no \w
      {"\\bcat\\b", "a cat sat", true},
      {"\\bcat\\b", "\xC3\xA9" "cat", true},  // é is no word character, so a boundary
      {"\\Bat", "cat", true},
      {"^\\s$", "\v", true},
      {"^\\s$", "\xEF\xBB\xBF", true},  // U+FEFF
      {"^\\S$", "x", true},
      {"^.$", "\x0C", true},  // ICU's . stops at a form feed
      {"^.$", "\n", false},
      {"^.$", "\xC3\xA9", true},  // one character, two bytes
      {"a{", "a{", true},
      {"^{}$", "{}", true},
      {"^x{2}$", "xx", true},
      {"^x{1,}$", "xxx", true},
      {"^[[]$", "[", true},
      {"^[a&&b]+$", "a&b", true},  // && and [ are plain characters in a class
      {"^[:a]+$", ":a", true},
      {"[]", "anything", false},
      {"^[^]$", "\n", true},
      {"^[\\d-z]+$", "1-z", true},
      {"^[\\d-z]+$", "5", true},
      {"^[\\d-z]+$", "q", false},
      {"^[\\b]$", "\b", true},
      {"^\\Q$", "Q", true},  // an escaped letter with no meaning is the letter
      {"^\\e$", "e", true},
      {"^\\x41\\u0042\\u{43}$", "ABC", true},
      {"^\\0$", std::string_view("\0", 1), true},
      {"^\\cJ$", "\n", true},
      {"^\\/\\.$", "/.", true},
      {"^(a)\\1$", "aa", true},
      {"^(?<x>b)\\k<x>$", "bb", true},
      {"^\\p{L}+$", "\xC3\xA9t\xC3\xA9", true},
      {"b", "abc", true},  // found anywhere, as JSON Schema asks
  };
  for (const auto& [pattern, text, found] : cases) {
    auto result = matches(pattern, text);
    ASSERT_TRUE(result) << pattern << ": " << result.error();
    EXPECT_EQ(*result, found) << pattern << " on \"" << text << "\" (ICU: " << icu_syntax_of(pattern) << ")";
  }
}

TEST(SchemaPatterns, WhatIsNoRegularExpressionIsRefused) {
  for (std::string_view pattern : {"((", "[abc", "a\\", "*a", "a{2,1}"}) {
    auto compiled = compile_schema_pattern(pattern);
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_THAT(compiled.error(), HasSubstr("is not a regular expression")) << pattern;
  }
}

// Matching keeps its backtracking on the heap and within one allowance for all of a check.
TEST(SchemaPatterns, MatchingIsBoundedInMemoryAndTime) {
  EXPECT_EQ(matches("^(a|b)*$", std::string(100'000, 'a')), true);  // std::regex overflowed the stack

  auto huge = matches("^(a|b)*$", std::string(4'000'000, 'a'));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), HasSubstr("needs too much memory"));

  SchemaPatterns patterns;
  const std::string costly = "^(a+)+$";
  patterns.emplace(costly, *compile_schema_pattern(costly));
  PatternSearch search(patterns, 50ms);
  auto slow = search.search(costly, std::string(40, 'a') + "b");
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), HasSubstr("takes too long"));
  // The allowance is spent: every later match of the check is refused too.
  auto after = search.search(costly, "a");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error(), HasSubstr("takes too long"));
}

TEST(SchemaFormats, DatesAndTimesAreReadByTheirGrammar) {
  struct Case {
    std::string_view text;
    bool date, time, date_time;
  };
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
