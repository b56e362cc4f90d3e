/*
 * Pins down the version rules through the public functions. meets runs a requirement and a version
 * through their parsers and the matcher, and a table of cases feeds it; precedence is checked on a
 * list in ascending order, and the refused forms on lists of bad input. A new rule is mostly a new
 * row in one of these tables.
 */
#include "server/content/semver.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// A text that fails to parse is reported as a test failure as well as answered with false, so a
// mistyped row that expects false cannot pass unnoticed. The error() calls run only when the
// expectation fails, when there is an error to read.
bool meets(std::string_view requirement, std::string_view version) {
  auto parsed_requirement = parse_version_requirement(requirement);
  auto parsed_version = parse_version(version);
  EXPECT_TRUE(parsed_requirement) << requirement << ": " << parsed_requirement.error();
  EXPECT_TRUE(parsed_version) << version << ": " << parsed_version.error();
  return parsed_requirement && parsed_version && requirement_matches(*parsed_requirement, *parsed_version);
}

struct MatchCase {
  std::string_view requirement;
  std::string_view version;
  bool met;
};

// The caret, tilde, wildcard and comparison rules of Cargo's dependency versions, each at
// the edges of its range.
TEST(VersionRequirement, CargoRangesAtTheirEdges) {
  // Many rows come in pairs on both sides of an edge: ^0.2.3 admits 0.2.99 and refuses 0.3.0,
  // since under major 0 the minor number sets the limit. The pre-release rows also hold versions
  // that lie inside the range and are refused all the same, such as 2.1.0-rc.1 for
  // ">=2.0.0-beta.1, <3".
  const MatchCase cases[] = {
      // caret, and a bare version meaning the same
      {"^1.2.3", "1.2.3", true}, {"^1.2.3", "1.9.9", true}, {"^1.2.3", "2.0.0", false}, {"^1.2.3", "1.2.2", false},
      {"^1.2", "1.2.0", true}, {"^1.2", "1.99.0", true}, {"^1.2", "2.0.0", false},
      {"^1", "1.0.0", true}, {"^1", "1.99.99", true}, {"^1", "2.0.0", false}, {"^1", "0.9.0", false},
      {"^0.2.3", "0.2.3", true}, {"^0.2.3", "0.2.99", true}, {"^0.2.3", "0.3.0", false},
      {"^0.2", "0.2.0", true}, {"^0.2", "0.3.0", false},
      {"^0.0.3", "0.0.3", true}, {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.0", true}, {"^0.0", "0.0.9", true}, {"^0.0", "0.1.0", false},
      {"^0", "0.0.0", true}, {"^0", "0.99.0", true}, {"^0", "1.0.0", false},
      {"1.2.3", "1.2.3", true}, {"1.2.3", "1.3.0", true}, {"1.2.3", "2.0.0", false}, {"1.2.3", "1.2.2", false},
      // tilde
      {"~1.2.3", "1.2.3", true}, {"~1.2.3", "1.2.99", true}, {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true}, {"~1.2", "1.3.0", false}, {"~1", "1.99.0", true}, {"~1", "2.0.0", false},
      // wildcards
      {"*", "0.0.0", true}, {"*", "99.1.2", true},
      {"1.*", "1.0.0", true}, {"1.*", "1.5.0", true}, {"1.*", "2.0.0", false}, {"1.x", "1.7.0", true},
      {"1.2.*", "1.2.0", true}, {"1.2.*", "1.2.9", true}, {"1.2.*", "1.3.0", false}, {"1.2.X", "1.1.9", false},
      // comparisons, also with spaces after the operator
      {">= 1.2.0", "1.2.0", true}, {">= 1.2.0", "1.1.9", false}, {"> 1", "2.0.0", true}, {"> 1", "1.9.9", false},
      {"> 1.2", "1.3.0", true}, {"> 1.2", "1.2.9", false}, {"> 1.2.3", "1.2.4", true},
      {"< 2", "1.99.0", true}, {"< 2", "2.0.0", false}, {"<1.2", "1.1.9", true}, {"<1.2", "1.2.0", false},
      {"<= 1.2", "1.2.99", true}, {"<= 1.2", "1.3.0", false}, {"<=1", "1.9.0", true}, {"<=1", "2.0.0", false},
      {"= 1.2.3", "1.2.3", true}, {"=1.2.3", "1.2.4", false}, {"=1.2", "1.2.7", true}, {"=1", "2.0.0", false},
      // comma lists
      {">= 1.2, < 1.5", "1.2.0", true}, {">= 1.2, < 1.5", "1.4.9", true}, {">= 1.2, < 1.5", "1.5.0", false},
      {">= 1.2, < 1.5", "1.1.0", false}, {">=1.0.0, <2", "1.9.0", true},
      // pre-releases only where a comparator names the same numbers with a pre-release
      {">=2.0.0-beta.1, <3", "2.0.0-beta.2", true}, {">=2.0.0-beta.1, <3", "2.0.0", true},
      {">=2.0.0-beta.1, <3", "2.1.0-rc.1", false}, {"^1.0.0", "1.1.0-beta.1", false},
      {">=1.1.0-beta.1", "1.1.0-beta.1", true}, {">=1.1.0-beta.2", "1.1.0-beta.1", false}, {"*", "1.0.0-alpha", false},
      {"=1.0.0-alpha", "1.0.0-alpha", true}, {"^1.0.0-alpha", "1.0.0-beta", true}, {"^1.0.0-alpha", "1.0.1-beta", false},
      // build metadata is ignored
      {"=1.0.0", "1.0.0+build.7", true}, {"=1.0.0+abc", "1.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(meets(c.requirement, c.version), c.met) << c.requirement << " vs " << c.version;
}

TEST(SemVersion, PreReleasePrecedence) {
  // The order of this list is the expectation. beta.2 before beta.11 shows that numbers compare by
  // value, since as text "11" would come first; alpha.1 before alpha.beta shows numbers below
  // words.
  const std::string_view ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_TRUE(compare_versions(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    // The reverse order is checked too, so a comparison that answers "less" for both directions
    // fails.
    EXPECT_TRUE(compare_versions(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Differing build metadata leaves two versions equal, because the parser drops it.
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")) == 0);
  EXPECT_TRUE(compare_versions(*parse_version("1.10.0"), *parse_version("1.9.0")) > 0);
}

TEST(SemVersion, RefusedForms) {
  // The last entry is 2 to the power of 64, one more than a 64-bit number holds; the largest value
  // that fits is among the accepted forms below.
  const std::string_view refused[] = {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "v1.0.0", "", "1.0.0.0",
                                      "1..0", "1.0.0+", "1.0.0-a..b", " 1.0.0", "18446744073709551616.0.0"};
  for (auto text : refused) {
    auto version = parse_version(text);
    EXPECT_FALSE(version) << '"' << text << '"';
    if (!version) {
      EXPECT_FALSE(version.error().empty());
    }
  }
  // The middle text gathers the permitted oddities: a lone zero as an identifier, a hyphen inside
  // one, and a leading zero in build metadata.
  for (auto text : {"0.0.0", "1.2.3-0.alpha-x.7+build.01", "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_version(text)) << text;
}

TEST(VersionRequirement, RefusedForms) {
  // Some fail for less obvious reasons: "=>1" is read as "=" followed by a character that is no
  // digit, ">1.0 <2" lacks its comma, and ">=1," and ",1" each contain an empty comparator.
  const std::string_view refused[] = {"", "  ", "v1", "1.0.0-", "01.0", ">=", ">=1,", ",1", "1.*.3", ">=*",
                                      "1.2.3.4", "^1.0.0-01", "1 2", "*, 1", ">1.0 <2", "=>1"};
  for (auto text : refused) EXPECT_FALSE(parse_version_requirement(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace kestu::server
