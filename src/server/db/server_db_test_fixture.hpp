/*
 * Each test gets its own SQLite file: SetUp opens it through open_server_db_file, and TearDown
 * closes it while the scratch folder object is still alive. Tests write rows with the add_
 * helpers, which pass each insert's result through ok so that a refused one fails the test, and
 * read single values back with scalar and text.
 */
#pragma once
// A fresh server database in a scratch folder, for the tests of its statements here and in
// the folders that own their rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/db/row_columns.hpp"
#include "server/db/server_db.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server::testing {

// The value of a result that the test expects to succeed.
template <class T>
T ok(DbResult<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message;
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct ServerDbFixture : ::testing::Test {
  kestu::test_support::ScratchFolder scratch{"serverdb"};
  // Initialised from scratch, so it has to stay declared after it.
  std::filesystem::path folder = scratch.path;
  Database db;

  void SetUp() override {
    auto opened = open_server_db_file(folder / "server.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
  }
  void TearDown() override { db = {}; }

  // A failed query and an empty result both come back as -1, so a stored -1 looks the same as
  // either.
  std::int64_t scalar(std::string_view sql) {
    auto value = query_optional(db, sql, read_first_column<std::int64_t>);
    return value && *value ? **value : -1;
  }
  // A failed query, a missing row and a NULL column all give nullopt.
  std::optional<std::string> text(std::string_view sql) {
    auto value = query_optional(db, sql, [](Row row) { return optional_text_column(row, 0); });
    return value && *value ? **value : std::nullopt;
  }

  void add_user(std::string_view id, std::string_view name) { ok(insert_user(db, id, name, false)); }
  void add_world(std::string_view id, std::int64_t created = 100, std::optional<std::int64_t> last_played = {},
                 bool archived = false) {
    ok(insert_world(db, WorldRow{.id = std::string(id),
                                 .title = "T",
                                 .system = "generic",
                                 .created = created,
                                 .last_played = last_played,
                                 .archived = archived}));
  }
};

}  // namespace kestu::server::testing
