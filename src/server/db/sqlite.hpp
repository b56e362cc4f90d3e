#pragma once
// A thin layer of our own over libsqlite3, shared by the server database, the world
// databases and the compendium pack files. Failures are values (`DbError` keeps SQLite's
// own message text), parameters are numbered from ?1, prepared statements are kept in a
// per-connection cache keyed by their fixed text, and a transaction that is dropped without
// a commit rolls back.
//
// A connection is not locked here: its owner serialises every use (the application state's
// mutex for the server database, the running-world mutex for a world database).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "server/core/api_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestu::server {

// A database failure: SQLite's result code and its message text ("UNIQUE constraint failed:
// users.name"), or our own text when a column does not hold what its field needs.
struct DbError {
  int code = 0;
  std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// The 500 answer of a database failure: a storage failure carrying the error's text, with
// the code in its cause. A storage failure is never a refusal: it is this 500 wherever it
// meets a handler, and it is logged where it is answered.
ApiError db_error(DbError error);
// What TRY and CO_TRY pass up when a DbResult fails inside an ApiResult function: db_error.
ApiError convert_error(std::type_identity<ApiError>, DbError error);

struct ConnectionState;  // the handle and its statement cache; defined in sqlite.cpp

// Found by a statement's text without building a string from it.
struct StatementTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
};
// Idle prepared statements by their text. A statement in use is taken out, so two uses of
// one text at once (a nested query) each get their own.
using IdleStatements = std::unordered_multimap<std::string, sqlite3_stmt*, StatementTextHash, std::equal_to<>>;
struct CloseConnection {
  void operator()(ConnectionState* state) const;
};

// One open connection. Move-only; dropping it closes the connection.
struct Database {
  std::unique_ptr<ConnectionState, CloseConnection> state;
};

struct OpenOptions {
  bool create = true;       // create the file when it is missing
  bool read_only = false;   // open without write access (create is then ignored)
  int busy_timeout_ms = 5000;
};

DbResult<Database> open_database(const std::filesystem::path& file, const OpenOptions& options = {});

// Runs one or more statements without parameters (schema batches, pragmas).
DbResult<void> execute_batch(Database& db, std::string_view sql);

// The raw handle, for the rare call this layer does not wrap (backups, VACUUM INTO).
sqlite3* raw_handle(Database& db);

std::int64_t last_insert_rowid(Database& db);

// What a checkpoint did: the pages the log holds and how many of them are now in the database
// file; `busy` when it could not finish (a writer or a reader was in the way).
struct CheckpointResult {
  bool busy = false;
  int log_pages = 0;
  int copied_pages = 0;
};
enum class CheckpointMode { passive, restart };

// Told on the connection's thread after each commit to a database in WAL mode. Neither function
// may use the connection or wait.
struct CommitWatch {
  // Given the pages the log then holds; answers true to have the connection start the log
  // again at once: a restart checkpoint that waits on no lock and gives up when one is held.
  std::function<bool(int log_pages)> committed;
  // What that checkpoint did.
  std::function<void(const DbResult<CheckpointResult>& restarted)> restarted;
};
// Sets the connection's commit watch (an empty one removes it); it lives as long as the
// connection. It replaces the connection's automatic checkpoints.
void watch_commits(Database& db, CommitWatch watch);

// Runs a checkpoint of the connection's main database; a checkpoint kept from finishing is
// `busy`, not a failure.
DbResult<CheckpointResult> checkpoint(Database& db, CheckpointMode mode);

// Registers a deterministic SQL function of one text argument answering text; a NULL
// argument answers NULL. Used where a statement must transform a value SQLite cannot.
using TextFunction = std::string (*)(std::string_view);
DbResult<void> add_text_function(Database& db, const char* name, TextFunction function);

// ---------------------------------------------------------------------------------------
// Statements

// Absent optional values and explicit NULLs bind as SQL NULL.
struct Null {};

// A prepared statement taken from the connection's cache. Dropping it resets it, clears its
// bindings and gives it back to the cache. It must not outlive its connection.
struct Statement {
  ConnectionState* owner = nullptr;
  sqlite3_stmt* handle = nullptr;
  // The cache's node of this statement, held while it is out so that taking it and giving it
  // back allocate nothing.
  IdleStatements::node_type cached;

  Statement() = default;
  Statement(ConnectionState* owner, IdleStatements::node_type cached);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

 private:
  void give_back();
};

// Prepares `sql` or takes it from the cache.
DbResult<Statement> prepare(Database& db, std::string_view sql);

DbResult<void> bind(Statement& statement, int index, std::string_view value);
DbResult<void> bind(Statement& statement, int index, const std::string& value);
DbResult<void> bind(Statement& statement, int index, const char* value);
DbResult<void> bind(Statement& statement, int index, std::int64_t value);
DbResult<void> bind(Statement& statement, int index, int value);
DbResult<void> bind(Statement& statement, int index, bool value);
DbResult<void> bind(Statement& statement, int index, double value);
DbResult<void> bind(Statement& statement, int index, std::span<const std::byte> value);
DbResult<void> bind(Statement& statement, int index, Null);
DbResult<void> bind(Statement& statement, int index, std::nullopt_t);

template <class T>
DbResult<void> bind(Statement& statement, int index, const std::optional<T>& value) {
  if (!value) return bind(statement, index, Null{});
  return bind(statement, index, *value);
}

// Binds the arguments to ?1, ?2, … in order.
template <class... Args>
DbResult<void> bind_all(Statement& statement, const Args&... args) {
  int index = 0;
  DbResult<void> result;
  ((result.has_value() ? (void)(result = bind(statement, ++index, args)) : void()), ...);
  return result;
}

// Runs the statement one step: true when a row is ready, false when it is done.
DbResult<bool> step(Statement& statement);

// The current row of a stepped statement, read column by column.
struct Row {
  sqlite3_stmt* handle = nullptr;
};

inline Row current_row(const Statement& statement) { return Row{statement.handle}; }

// Strict column readers: TEXT must hold valid UTF-8, INTEGER must be INTEGER, a real takes
// REAL or INTEGER, and NULL passes only where the field is optional.
DbResult<std::string> text_column(Row row, int index);
DbResult<std::optional<std::string>> optional_text_column(Row row, int index);
DbResult<std::int64_t> integer_column(Row row, int index);
DbResult<std::optional<std::int64_t>> optional_integer_column(Row row, int index);
DbResult<bool> bool_column(Row row, int index);
DbResult<double> real_column(Row row, int index);
DbResult<std::optional<double>> optional_real_column(Row row, int index);
DbResult<std::vector<std::byte>> blob_column(Row row, int index);

// ---------------------------------------------------------------------------------------
// One-call helpers: prepare (cached), bind in order, run.

// Runs a statement that returns no rows; gives the number of rows it changed.
template <class... Args>
DbResult<std::int64_t> execute(Database& db, std::string_view sql, const Args&... args);

// The first row mapped by `read` (a function Row -> DbResult<T>); further rows are ignored.
template <class Read, class... Args>
auto query_optional(Database& db, std::string_view sql, Read&& read, const Args&... args)
    -> DbResult<std::optional<typename std::invoke_result_t<Read, Row>::value_type>>;

// Calls `visit` (a function Row -> DbResult<void>) with every row, in the statement's order;
// the first visit that fails fails the call. For readers that write rows out as they come.
template <class Visit, class... Args>
DbResult<void> for_each_row(Database& db, std::string_view sql, Visit&& visit, const Args&... args);

// Every row mapped by `read`, in the statement's order; the first row that fails to map
// fails the call.
template <class Read, class... Args>
auto query_list(Database& db, std::string_view sql, Read&& read, const Args&... args)
    -> DbResult<std::vector<typename std::invoke_result_t<Read, Row>::value_type>>;

std::int64_t changes(Database& db);

template <class... Args>
DbResult<std::int64_t> execute(Database& db, std::string_view sql, const Args&... args) {
  auto statement = prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind_all(*statement, args...); !bound) return std::unexpected(std::move(bound.error()));
  while (true) {
    auto more = step(*statement);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return changes(db);
}

template <class Read, class... Args>
auto query_optional(Database& db, std::string_view sql, Read&& read, const Args&... args)
    -> DbResult<std::optional<typename std::invoke_result_t<Read, Row>::value_type>> {
  using T = typename std::invoke_result_t<Read, Row>::value_type;
  auto statement = prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind_all(*statement, args...); !bound) return std::unexpected(std::move(bound.error()));
  auto more = step(*statement);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<T>{};
  auto value = read(current_row(*statement));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>{std::move(*value)};
}

template <class Visit, class... Args>
DbResult<void> for_each_row(Database& db, std::string_view sql, Visit&& visit, const Args&... args) {
  auto statement = prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind_all(*statement, args...); !bound) return std::unexpected(std::move(bound.error()));
  while (true) {
    auto more = step(*statement);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto visited = visit(current_row(*statement)); !visited) return std::unexpected(std::move(visited.error()));
  }
}

template <class Read, class... Args>
auto query_list(Database& db, std::string_view sql, Read&& read, const Args&... args)
    -> DbResult<std::vector<typename std::invoke_result_t<Read, Row>::value_type>> {
  using T = typename std::invoke_result_t<Read, Row>::value_type;
  std::vector<T> rows;
  auto done = for_each_row(
      db, sql,
      [&](Row row) -> DbResult<void> {
        auto value = read(row);
        if (!value) return std::unexpected(std::move(value.error()));
        rows.push_back(std::move(*value));
        return {};
      },
      args...);
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

// ---------------------------------------------------------------------------------------
// Transactions

// An open transaction; dropping it without `commit` rolls it back.
struct Transaction {
  Database* db = nullptr;

  Transaction() = default;
  explicit Transaction(Database* db) : db(db) {}
  Transaction(Transaction&& other) noexcept : db(other.db) { other.db = nullptr; }
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
};

enum class TransactionKind { deferred, immediate };

DbResult<Transaction> begin_transaction(Database& db, TransactionKind kind = TransactionKind::deferred);
DbResult<void> commit(Transaction& transaction);
// Rolls back now (dropping does the same, but silently).
DbResult<void> rollback(Transaction& transaction);

// A savepoint inside an open transaction, so that one part of the transaction can be taken
// back alone. Dropping it without `release` rolls back to it and lets it go.
struct Savepoint {
  Database* db = nullptr;

  Savepoint() = default;
  explicit Savepoint(Database* db) : db(db) {}
  Savepoint(Savepoint&& other) noexcept : db(other.db) { other.db = nullptr; }
  Savepoint& operator=(Savepoint&& other) noexcept;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
};

// Call only inside a transaction (outside one, SQLite would start one).
DbResult<Savepoint> begin_savepoint(Database& db);
// Keeps what was done since the savepoint as part of the transaction.
DbResult<void> release(Savepoint& savepoint);
// Takes back what was done since the savepoint and lets it go; the transaction stays open.
DbResult<void> roll_back_to(Savepoint& savepoint);

}  // namespace kestu::server
