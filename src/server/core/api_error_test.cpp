#include "server/core/api_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(ApiError, KeepsStatusAndCopiesText) {
  std::string text = "GM only";
  ApiError error = api_error(403, text);
  text[0] = 'X';
  EXPECT_EQ(error.status, 403);
  EXPECT_EQ(error.message, "GM only");
}

TEST(ApiError, DebugFormQuotesAndEscapes) {
  struct Case { ApiError error; std::string expected; };
  const Case cases[] = {
      {api_error(409, "world is archived"), R"(ApiError(409, "world is archived"))"},
      {api_error(404, R"(no "x" here)"), R"(ApiError(404, "no \"x\" here"))"},
      {api_error(500, "a\\b\nc"), R"(ApiError(500, "a\\b\nc"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.error), c.expected);
}

TEST(ApiError, IoErrorNamesTheOsCode) {
  ApiError error = io_error(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.message, "No such file or directory (os error 2)");
}

TEST(ApiError, NamedConstructorsPassValuesThrough) {
  EXPECT_EQ(*user_or_500(std::optional<int>(7)), 7);
  auto missing = world_or_404(std::optional<int>());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "no such world");
  EXPECT_EQ(world_or_500(std::optional<int>()).error().message, "world vanished");
}

TEST(ApiError, UnixNowIsAfter2020) { EXPECT_GT(unix_now(), 1577836800); }

}  // namespace
}  // namespace kestu::server
