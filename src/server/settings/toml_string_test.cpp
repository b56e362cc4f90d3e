/*
 * Compares the quoted form of one text per row, from the empty text to multi-byte UTF-8.
 */
#include "server/settings/toml_string.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(QuoteTomlString, Table) {
  struct Case { std::string_view input, quoted; };
  // In a raw string `\n` is a backslash and a letter; the tab row expects a real tab.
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

}  // namespace
}  // namespace kestu::server
