/*
 * Checks both encoders against tables of inputs and expected texts, the difference being that only
 * the path encoder lets a slash through.
 */
#include "server/core/url_path.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(UrlPath, PercentEncodeEscapesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string_view piece;
    std::string_view encoded;
  };
  // The last row gives its length explicitly, because a view made from the bare literal would end
  // at the zero byte.
  const Case cases[] = {
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"~x-y_z.png", "~x-y_z.png"},
      {"\xC3\xBC", "%C3%BC"},            // ü: one escape per UTF-8 byte
      {"a/b+c\\d", "a%2Fb%2Bc%5Cd"},
      {"", ""},
      {std::string_view("\0\xFF", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.piece), c.encoded) << c.piece;
}

TEST(UrlPath, EncodePathSegmentsKeepsEverySlash) {
  struct Case {
    std::string_view path;
    std::string_view encoded;
  };
  // Doubled, leading and trailing slashes stand for empty segments and must come back unchanged.
  const Case cases[] = {
      {"a/b c", "a/b%20c"},
      {"/x", "/x"},
      {"a\\b", "a%5Cb"},
      {"a//b/", "a//b/"},
      {"", ""},
      {"textures/trees/Big Oak.png", "textures/trees/Big%20Oak.png"},
      {"t/\xC3\xA9t\xC3\xA9/%", "t/%C3%A9t%C3%A9/%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segments(c.path), c.encoded) << c.path;
}

}  // namespace
}  // namespace kestu::server
