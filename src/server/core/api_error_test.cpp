/*
 * Pins down what callers can rely on in an ApiError: its status, its own copy of the text, its
 * quoted debug form, and the kind and cause that tell a storage failure from a refusal. Each test
 * builds errors through the helper functions and compares fields exactly, so rewording a message
 * breaks a test here.
 */
#include "server/core/api_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(ApiError, KeepsStatusAndCopiesText) {
  std::string text = "GM only";
  ApiError error = api_error(403, text);
  // Changing the source afterwards shows that the error owns its text: a mere view of it would now
  // read "XM only".
  text[0] = 'X';
  EXPECT_EQ(error.status, 403);
  EXPECT_EQ(error.message, "GM only");
}

TEST(ApiError, DebugFormQuotesAndEscapes) {
  struct Case { ApiError error; std::string expected; };
  // The last case holds a real backslash and a real newline; the raw string expects each as a
  // two-character escape.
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

// A storage failure answered with another status or a longer text is still a storage failure
// with its cause, so it is still logged.
TEST(ApiError, AnotherStatusOrTextKeepsTheKindAndTheCause) {
  // The added context goes into the cause only; the message stays "Not a directory (os error 20)".
  const ApiError failure = with_context(io_error(std::error_code(ENOTDIR, std::system_category())), "reading /d/k.toml");
  const ApiError answered = answered_with_status(failure, 409);
  EXPECT_EQ(answered.status, 409);
  EXPECT_EQ(answered.kind, ErrorKind::storage);
  EXPECT_EQ(answered.message, failure.message);
  EXPECT_EQ(answered.cause, "reading /d/k.toml: Not a directory (os error 20)");
  const ApiError prefixed = with_text_prefix(failure, "could not write /d/k.toml: ");
  EXPECT_EQ(prefixed.status, 500);
  EXPECT_EQ(prefixed.kind, ErrorKind::storage);
  EXPECT_EQ(prefixed.message, "could not write /d/k.toml: Not a directory (os error 20)");
  EXPECT_EQ(prefixed.cause, failure.cause);
  // The same status, 409, does not turn a refusal into a storage failure.
  EXPECT_EQ(answered_with_status(api_error(400, "bad"), 409).kind, ErrorKind::refusal);
}

TEST(ApiError, UnixNowIsAfter2020) { EXPECT_GT(unix_now(), 1577836800); }

}  // namespace
}  // namespace kestu::server
