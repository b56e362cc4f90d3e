#include "shared/unicode.hpp"

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

TEST(Unicode, CaseMappingTable) {
  struct Case { std::string_view input, lower, upper_first; };
  const Case cases[] = {
      {"Hello World", "hello world", "Hello World"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},              // capital sigma at the end becomes final sigma
      {"ΣΑ", "σα", "ΣΑ"},
      {"straße", "straße", "Straße"},
      {"ßig", "ßig", "SSig"},                 // full upper mapping of a first letter
      {"İ", "i\xcc\x87", "İ"},                 // dotted capital I lowers to two characters
      {"", "", ""},
      {"élan", "élan", "Élan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper_first(c.input), c.upper_first) << c.input;
  }
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\u00a0\u3000name\u2003"), "name");  // no-break, ideographic, em spaces
  EXPECT_EQ(trim_white_space("\u200bname"), "\u200bname");       // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Unicode, CountsScalarValues) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("épée"), 4u);
  EXPECT_EQ(count_scalars("e\xcc\x81"), 2u);  // e + combining acute
  EXPECT_EQ(count_scalars("\xf0\x9f\x8e\xb2"), 1u);  // one die emoji
  EXPECT_EQ(count_scalars("\xff\xfe"), 2u);  // ill-formed bytes count one each
}

TEST(Unicode, CharacterClasses) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'ж'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // letter number
  EXPECT_TRUE(is_numeric(U'½'));  // other number
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

}  // namespace
}  // namespace kestu::shared
