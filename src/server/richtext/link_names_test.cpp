#include "server/richtext/link_names.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(PairValueCi, ResolvesNamesAnyCaseThenIds) {
  const LinkNamePairs pairs = {
      {"the tavern", "Aaaaaaaaaaaaaaa1"},
      {"the tavern", "Bbbbbbbbbbbbbbb2"},
      {"οδος", "Ccccccccccccccc3"},
  };
  EXPECT_EQ(pair_value_ci(pairs, "THE TAVERN"), "Aaaaaaaaaaaaaaa1");  // first of two wins
  EXPECT_EQ(pair_value_ci(pairs, "Bbbbbbbbbbbbbbb2"), "Bbbbbbbbbbbbbbb2");
  EXPECT_EQ(pair_value_ci(pairs, "ΟΔΟΣ"), "Ccccccccccccccc3");  // final sigma lowered alike
  EXPECT_EQ(pair_value_ci(pairs, "bbbbbbbbbbbbbbb2"), std::nullopt);  // ids keep their case
  EXPECT_EQ(pair_value_ci(pairs, "nowhere"), std::nullopt);
  EXPECT_EQ(pair_value_ci({}, "x"), std::nullopt);
}

}  // namespace
}  // namespace kestu::server
