// Every library error lands in ApiError through its one conversion, with the kind, status and
// text the routes have always answered; TRY takes the conversion; only storage failures and
// faults are logged, once, where they are answered.
#include "server/core/library_errors.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "server/db/sqlite.hpp"
#include "server/http/handler.hpp"
#include "testing/captured_log.hpp"
#include "testing/files.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// The conversion TRY and CO_TRY use for an error of type E.
template <class E>
ApiError passed_up(E error) {
  // The lambda exists so that TRY has a function to return early from. TRY leaves with an error of
  // type E while the lambda returns ApiResult, so the conversion under test happens in that early
  // return and nowhere in the test itself.
  auto fails = [&]() -> ApiResult<int> {
    using Result = std::expected<int, E>;
    // The result is built from std::unexpected and so always holds an error. The return below is
    // never reached, and calling error() on the lambda's result is valid.
    TRY(Result(std::unexpected(std::move(error))));
    return 0;
  };
  return fails().error();
}

TEST(LibraryErrors, EachLandsInItsKindWithItsStatusAndText) {
  // The text ends before the member's value, so the parse must fail. The table compares with this
  // error's own text instead of a copied message.
  const json::Error json_error = json::parse("{\"a\":").error();
  // The conversion is kept as a function, so it runs inside the loop next to the checks of its own
  // row.
  struct Case {
    const char* name;
    std::function<ApiError()> convert;
    ErrorKind kind;
    std::uint16_t status;
    std::string message;
  };
  // Kind and status are independent: the Foundry file rows are storage failures answered with 400,
  // while a database failure is answered with 500. Rows built with passed_up take the library's
  // conversion. The last two start from errors that are already ApiError, where 404 gives a
  // refusal and an empty optional given to world_or_500 gives a fault.
  const Case cases[] = {
      {"os error", [] { return passed_up(std::error_code(ENOENT, std::system_category())); }, ErrorKind::storage, 500,
       "No such file or directory (os error 2)"},
      {"JSON", [&] { return passed_up(json_error); }, ErrorKind::refusal, 400, json_error.text()},
      {"database", [] { return passed_up(DbError{SQLITE_CORRUPT, "database disk image is malformed"}); },
       ErrorKind::storage, 500, "database disk image is malformed"},
      {"asset file", [] { return passed_up(assets::AssetError(assets::asset_error::Io{"disk full"})); },
       ErrorKind::storage, 500, assets::describe_asset_error(assets::asset_error::Io{"disk full"})},
      {"asset too large", [] { return passed_up(assets::AssetError(assets::asset_error::TooLarge{9, 4})); },
       ErrorKind::refusal, 413, assets::describe_asset_error(assets::asset_error::TooLarge{9, 4})},
      {"asset type", [] { return passed_up(assets::AssetError(assets::asset_error::UnsupportedType{})); },
       ErrorKind::refusal, 422, assets::describe_asset_error(assets::asset_error::UnsupportedType{})},
      {"asset hash", [] { return passed_up(assets::AssetError(assets::asset_error::InvalidHash{"x"})); },
       ErrorKind::fault, 500, assets::describe_asset_error(assets::asset_error::InvalidHash{"x"})},
      {"Foundry file", [] { return passed_up(foundry::FoundryError(foundry::IoFailure{"w/world.json", "denied"})); },
       ErrorKind::storage, 400, "w/world.json: denied"},
      {"Foundry store",
       [] { return passed_up(foundry::FoundryError(foundry::LevelDbFailure{"w/data/actors", "corrupted"})); },
       ErrorKind::storage, 400, "w/data/actors: cannot read LevelDB: corrupted"},
      {"Foundry content", [] { return passed_up(foundry::FoundryError(foundry::MessageFailure{"not a world"})); },
       ErrorKind::refusal, 400, "not a world"},
      {"refusal", [] { return api_error(404, "no such world"); }, ErrorKind::refusal, 404, "no such world"},
      {"fault", [] { return world_or_500(std::optional<int>()).error(); }, ErrorKind::fault, 500, "world vanished"},
  };
  for (const auto& c : cases) {
    const ApiError error = c.convert();
    // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
    // failed.
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.status, c.status) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
}

// A real SQLite failure and a real file failure keep the library's text for the user and add
// the failing step to the cause, which only the log sees.
TEST(LibraryErrors, RealFailuresKeepTheirTextAndGainTheirContext) {
  test_support::ScratchFolder root{"library-errors"};
  const fs::path corrupt = root.path / "corrupt.sqlite";
  // 4096 bytes of x do not begin with SQLite's file header, so SQLite answers with SQLITE_NOTADB,
  // which is code 26.
  test_support::write_file(corrupt, std::string(4096, 'x'));
  auto read_corrupt = [&]() -> ApiResult<void> {
    Database db = TRY(open_database(corrupt, OpenOptions{.create = false, .read_only = true}));
    // SQLite can open a file without reading its header. Selecting from the schema table forces
    // that read, so the failure comes out here at the latest.
    TRY(execute_batch(db, "SELECT * FROM sqlite_master"));
    return {};
  };
  // The step goes in front of the cause and leaves the message alone, so the user's text names no
  // path while the log's text does.
  ApiError failed = with_context(read_corrupt().error(), "reading " + corrupt.string());
  EXPECT_EQ(failed.kind, ErrorKind::storage);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message, "file is not a database");
  EXPECT_EQ(failed.cause, "reading " + corrupt.string() + ": database failure: file is not a database (code 26)");

  // The overload that takes an error_code reports the missing file through it instead of throwing.
  std::error_code missing;
  (void)fs::file_size(root.path / "missing", missing);
  const ApiError io = with_context(passed_up(missing), "sizing");
  EXPECT_EQ(io.message, "No such file or directory (os error 2)");
  EXPECT_EQ(io.cause, "sizing: No such file or directory (os error 2)");
}

TEST(LibraryErrors, StorageFailuresAndFaultsAreLoggedOnceWhereAnswered) {
  // The capture is set up before the first answer, so the counts below cover every answer in this
  // test.
  test_support::CapturedLog log;
  const ApiError storage = storage_failure(500, "disk I/O error", "writing packs/x.sqlite.tmp: disk I/O error");
  const http::Response answered = http::error_response(storage);
  EXPECT_EQ(answered.status, 500);
  // The body carries the message alone. The longer cause with the file's path must turn up in the
  // log and not here.
  EXPECT_EQ(answered.body, R"({"error":"disk I/O error"})");
  EXPECT_EQ(log.count("storage failure"), 1);
  EXPECT_TRUE(log.holds("writing packs/x.sqlite.tmp: disk I/O error"));

  // An error made with status 500 counts as a fault, so answering it writes one entry.
  http::error_response(api_error(500, "a broken definition"));
  EXPECT_EQ(log.count("fault"), 1);

  http::error_response(api_error(404, "no such world"));
  // Both refusals, one answered and one wrapped in http::Refusal, must leave no trace in the log.
  http::Refusal refused(api_error(409, "world is archived"));
  EXPECT_FALSE(log.holds("no such world"));
  EXPECT_FALSE(log.holds("world is archived"));
}

}  // namespace
}  // namespace kestu::server
