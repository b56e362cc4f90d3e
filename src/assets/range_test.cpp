/*
 * Runs parse_range over a table of headers for a 1000 byte file, then over a few for an empty one.
 * The cases separate headers that are ignored from ranges that are understood but lie outside the
 * file.
 */
#include "assets/range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestu::assets {
namespace {

TEST(ParseRange, SingleRangesOfAThousandByteFile) {
  using K = ByteRange::Kind;
  struct Case {
    std::string header;
    ByteRange outcome;
  };
  const ByteRange none{}, unsatisfiable{K::unsatisfiable, 0, 0};
  // The two largest numbers differ in kind: 18446744073709551615 still fits 64 bits and merely
  // lies past the end, while 100000000000000000000 cannot be read at all. "-0" asks for the last
  // zero bytes, so it starts at 1000 and is unsatisfiable.
  const Case cases[] = {
      {"bytes=0-99", {K::satisfiable, 0, 99}},
      {"bytes=0-0", {K::satisfiable, 0, 0}},
      {"bytes=500-", {K::satisfiable, 500, 999}},
      {"bytes=0-", {K::satisfiable, 0, 999}},
      {"bytes=900-5000", {K::satisfiable, 900, 999}},
      {"bytes=-100", {K::satisfiable, 900, 999}},
      {"bytes=-5000", {K::satisfiable, 0, 999}},
      {"bytes= 10 - 19", {K::satisfiable, 10, 19}},
      {"bytes=+10-+19", {K::satisfiable, 10, 19}},
      {" bytes=0010-0019\t", {K::satisfiable, 10, 19}},
      {"bytes=1000-", unsatisfiable},
      {"bytes=1000-2000", unsatisfiable},
      {"bytes=5-3", unsatisfiable},
      {"bytes=-0", unsatisfiable},
      {"bytes=0-1,5-6", none},
      {"bytes=0-99,", none},
      {"Bytes=0-99", none},
      {"bytes =0-99", none},
      {"items=0-99", none},
      {"bytes=", none},
      {"bytes=-", none},
      {"bytes=50", none},
      {"bytes=a-b", none},
      {"bytes=+-5", none},
      {"bytes=1--5", none},
      {"bytes=100000000000000000000-", none},
      {"bytes=18446744073709551615-", unsatisfiable},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_range(c.header, 1000), c.outcome) << c.header;
}

TEST(ParseRange, EmptyFile) {
  using K = ByteRange::Kind;
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, K::unsatisfiable);
  EXPECT_EQ(parse_range("bytes=0-5", 0).kind, K::unsatisfiable);
  // A suffix of an empty file counts as no range, unlike the two forms above.
  EXPECT_EQ(parse_range("bytes=-5", 0).kind, K::none);
}

}  // namespace
}  // namespace kestu::assets
