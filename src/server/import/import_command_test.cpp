/*
 * Checks the two parts of the subcommand that need no server state: the argument parser and the
 * failure line. The parser is driven by a table of argument lists, and the failure line by
 * messages with characters that need escaping.
 */
#include "server/import/import_command.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using Args = std::vector<std::string>;

TEST(ImportCommand, ArgumentsBecomeTheRequestOrAUsageError) {
  struct Case {
    Args args;
    bool usage;
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> into;
    bool packs = true;
    bool skip = false;
  };
  // A row that expects a usage error leaves its other columns unread. The last two members have
  // defaults, so a row spells them out only where a flag changes one of them.
  const Case cases[] = {
      {{}, true, "", std::nullopt, std::nullopt},
      {{"--help"}, true, "", std::nullopt, std::nullopt},
      {{"a", "b"}, true, "", std::nullopt, std::nullopt},
      {{"--no-packs"}, true, "", std::nullopt, std::nullopt},
      {{"W", "--title"}, false, "W", std::nullopt, std::nullopt},
      {{"W", "--title", "Keep", "--title"}, false, "W", std::nullopt, std::nullopt},
      {{"W", "--title", "--no-packs"}, false, "W", "--no-packs", std::nullopt},
      {{"", "W", ""}, false, "W", std::nullopt, std::nullopt},
      {{"W", "--into", "ID", "--skip-changed"}, false, "W", std::nullopt, "ID", true, true},
      {{"W", "--no-packs"}, false, "W", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_import_arguments(c.args);
    // ASSERT rather than EXPECT, because std::get below would throw on the wrong alternative.
    ASSERT_EQ(std::holds_alternative<ImportUsageError>(parsed), c.usage) << testing::PrintToString(c.args);
    if (c.usage) continue;
    const auto& request = std::get<ImportRequest>(parsed);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.world, c.into);
    EXPECT_EQ(request.packs, c.packs);
    EXPECT_EQ(request.skip_changed, c.skip);
  }
}

TEST(ImportCommand, FailureLineQuotesTheMessage) {
  EXPECT_EQ(import_failure_line(api_error(409, "an import is already running")),
            "import failed: ApiError(409, \"an import is already running\")");
  // The length 13 is given because the text holds a null byte, at which a plain C string would
  // end.
  EXPECT_EQ(import_failure_line(api_error(400, std::string("a\"b\\c\nd\te\r\0f\x01", 13))),
            "import failed: ApiError(400, \"a\\\"b\\\\c\\nd\\te\\r\\0f\\u{1}\")");
}

}  // namespace
}  // namespace kestu::server
