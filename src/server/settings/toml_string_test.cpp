#include "server/richtext/link_names.hpp"
#include "server/settings/toml_string.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(QuoteTomlString, Table) {
  struct Case { std::string_view input, quoted; };
  const Case cases[] = {
      {"", R"("")"},
      {R"(C:\Kestu\data)", R"("C:\\Kestu\\data")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {"tab\there", "\"tab\there\""},
      {"bell\x07 del\x7f", R"("bell\u0007 del\u007F")"},
      {"caf\xc3\xa9 \xe2\x80\x93", "\"caf\xc3\xa9 \xe2\x80\x93\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_toml_string(c.input), c.quoted) << c.input;
}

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
