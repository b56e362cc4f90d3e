#include "html/escape.hpp"

#include <gtest/gtest.h>

namespace kestu::html {
namespace {

TEST(Escape, TextKeepsQuotesAndAttributesDoNot) {
  EXPECT_EQ(escaped_text("a&<>\"'b"), "a&amp;&lt;&gt;\"'b");
  EXPECT_EQ(escaped_attribute("a&<>\"'b"), "a&amp;&lt;&gt;&quot;'b");
  EXPECT_EQ(escaped_text("&amp;"), "&amp;amp;");  // escaped again, never taken as a reference
  std::string out = "x=";
  append_escaped_attribute(out, "\"1\"");
  EXPECT_EQ(out, "x=&quot;1&quot;");
}

}  // namespace
}  // namespace kestu::html
