/*
 * Runs SQL on SQLite connections and reports failures as a DbError with the code and text.
 * open_database makes the connection; prepare takes a statement from that connection's idle cache
 * or parses a new one, bind and step run it, the column readers check the stored type before
 * copying a value out, and give_back returns the statement for reuse. Transactions and savepoints
 * are guards that run through the same statements and undo their work on destruction unless they
 * were ended first. Statements and guards point back at their connection, so they must be gone
 * before it closes.
 */
#include "server/db/sqlite.hpp"

#include <sqlite3.h>

#include <cassert>
#include <mutex>

#include "platform/try.hpp"
#include "shared/unicode.hpp"
#include <utility>

#include <fmt/format.h>

#include "server/core/runtime_thread.hpp"

namespace kestu::server {

// Statements kept per connection; a fixed statement text is prepared once and reused. The
// bound keeps a connection that somehow runs many different texts from growing without end.
constexpr std::size_t statement_cache_capacity = 256;

// Lives on the heap behind Database's pointer, so its address stays the same when a Database is
// moved. Statements and the WAL hook rely on that, as both keep a raw pointer to it.
struct ConnectionState {
  sqlite3* handle = nullptr;
  IdleStatements idle;
  CommitWatch commit_watch;
  // Kept here because the commit hook switches the busy handler off and needs the value to switch
  // it on again.
  int busy_timeout_ms = 0;

  // Finalizes the idle statements before closing the handle they belong to. The handle may be null
  // when opening failed early.
  ~ConnectionState() {
    for (auto& [sql, statement] : idle) sqlite3_finalize(statement);
    idle.clear();
    if (handle) sqlite3_close_v2(handle);
  }
};

// Defined here because the delete needs the complete ConnectionState, which only this source file
// has.
void CloseConnection::operator()(ConnectionState* state) const { delete state; }

namespace {

// sqlite3_errmsg describes the latest failed call on the connection, so this has to run before any
// further call on the same handle. Without a handle, only the general text for the code is
// available.
DbError error_of(sqlite3* handle, int code) {
  const char* text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  return DbError{code, text ? text : sqlite3_errstr(code)};
}

DbError error_of(sqlite3_stmt* statement, int code) { return error_of(sqlite3_db_handle(statement), code); }

DbResult<void> check_bind(sqlite3_stmt* statement, int code) {
  if (code == SQLITE_OK) return {};
  return std::unexpected(error_of(statement, code));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The texts name the column so that a 500 answer says which field was wrong.
DbError column_type_error(Row row, int index, int found) {
  const char* name = sqlite3_column_name(row.handle, index);
  return DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}", type_name(found),
                                              index, name ? name : "")};
}

// SQLite leaves an out-of-range column index undefined, so the range is checked first: with two
// columns, 0 and 1 pass and 2 gives SQLITE_RANGE. The readers call this before fetching a value,
// since a conversion during the fetch would make the reported type meaningless.
DbResult<int> column_type(Row row, int index) {
  if (index < 0 || index >= sqlite3_column_count(row.handle))
    return std::unexpected(DbError{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)});
  return sqlite3_column_type(row.handle, index);
}

DbResult<std::string> read_text(Row row, int index) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.handle, index));
  // The byte count is asked for after the text, because fetching the text may convert the value
  // and change its size. The copy is needed as SQLite's buffer lasts only until the next step or
  // reset, and the explicit length keeps embedded zero bytes.
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row.handle, index)));
  if (!shared::is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(row.handle, index);
    return std::unexpected(DbError{SQLITE_MISMATCH, fmt::format("Conversion error from type Text at index: {}, "
                                                                "name: {}: invalid utf-8 sequence",
                                                                index, name ? name : "")});
  }
  return text;
}

std::vector<std::byte> read_blob(Row row, int index) {
  const auto* bytes = static_cast<const std::byte*>(sqlite3_column_blob(row.handle, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(row.handle, index));
  // SQLite returns a null pointer for a blob of length zero, so this is the empty value and not an
  // error.
  if (!bytes) return {};
  return std::vector<std::byte>(bytes, bytes + size);
}

// Adapts a plain TextFunction to SQLite's callback form; the function pointer travels as the user
// data set in add_text_function. NULL gives NULL without calling the function, while other types
// reach it converted to text.
void text_function_trampoline(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  auto function = reinterpret_cast<TextFunction>(sqlite3_user_data(context));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  std::string result = function(text);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since result is destroyed when this call
  // returns.
  sqlite3_result_text64(context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int sqlite_mode(CheckpointMode mode) {
  return mode == CheckpointMode::passive ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_RESTART;
}

// A busy database is an ordinary outcome here: it sets the busy flag and the page counts are still
// returned. Other failures become errors.
DbResult<CheckpointResult> run_checkpoint(sqlite3* handle, CheckpointMode mode) {
  CheckpointResult result;
  const int code = sqlite3_wal_checkpoint_v2(handle, "main", sqlite_mode(mode), &result.log_pages, &result.copied_pages);
  // Extended codes keep the primary code in the low byte. SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, which is SQLITE_BUSY.
  if ((code & 0xff) == SQLITE_BUSY) result.busy = true;
  else if (code != SQLITE_OK) return std::unexpected(error_of(handle, code));
  return result;
}

// SQLite calls this after each commit in WAL mode, on the committing thread. The committed
// callback sees the log's size in pages and decides whether to attempt a restart checkpoint. The
// answer is SQLITE_OK even when the checkpoint fails, because another code would be reported by
// the statement that committed, although its data is already stored.
int commit_watch_trampoline(void* opaque, sqlite3* handle, const char*, int log_pages) {
  auto& state = *static_cast<ConnectionState*>(opaque);
  if (!state.commit_watch.committed(log_pages)) return SQLITE_OK;
  // No wait here: the caller is the one writer, so a held lock means a reader or another
  // checkpoint, and the next commit tries again.
  sqlite3_busy_handler(handle, nullptr, nullptr);
  const auto restarted = run_checkpoint(handle, CheckpointMode::restart);
  // Setting the timeout installs SQLite's own waiting handler again; without this, later
  // statements on the connection would fail at once on a lock.
  sqlite3_busy_timeout(handle, state.busy_timeout_ms);
  if (state.commit_watch.restarted) state.commit_watch.restarted(restarted);
  return SQLITE_OK;
}

}  // namespace

ApiError db_error(DbError error) {
  // The user sees a 500 with the database's text; the cause keeps the code for whoever mends it.
  return storage_failure(500, error.message, fmt::format("database failure: {} (code {})", error.message, error.code));
}

// The tag argument selects the overload by the wanted error type, so a DbError can be turned into
// an ApiError by generic code.
ApiError convert_error(std::type_identity<ApiError>, DbError error) { return db_error(std::move(error)); }

// The state is owned by the unique_ptr from the start, so each early return also closes whatever
// handle was opened. The create option has no effect together with read_only.
DbResult<Database> open_database(const std::filesystem::path& file, const OpenOptions& options) {
  // SQLite's memory statistics, which nothing here reads, take one process-wide mutex on every
  // allocation: a snapshot's copy on its own connection would make the running world's commits
  // wait on it. Off before the first connection; later (SQLite already started) it stays on.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  std::unique_ptr<ConnectionState, CloseConnection> state(new ConnectionState);
  // Serialized mode: SQLite guards the connection with its own mutex when several threads call
  // into it.
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) flags |= SQLITE_OPEN_READONLY;
  else flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  int code = sqlite3_open_v2(file.c_str(), &state->handle, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, and the detailed message is read
  // from it.
  if (code != SQLITE_OK) return std::unexpected(error_of(state->handle, code));
  // From here on the codes carry their detailed form, which is why run_checkpoint masks before
  // comparing.
  sqlite3_extended_result_codes(state->handle, 1);
  state->busy_timeout_ms = options.busy_timeout_ms;
  code = sqlite3_busy_timeout(state->handle, options.busy_timeout_ms);
  if (code != SQLITE_OK) return std::unexpected(error_of(state->handle, code));
  return Database{std::move(state)};
}

// A connection has a single WAL hook, and SQLite's automatic checkpoint uses that same slot.
// Either branch therefore also ends automatic checkpointing on this connection, and with an empty
// committed callback nothing replaces it.
void watch_commits(Database& db, CommitWatch watch) {
  ConnectionState& state = *db.state;
  state.commit_watch = std::move(watch);
  if (state.commit_watch.committed) sqlite3_wal_hook(state.handle, commit_watch_trampoline, &state);
  else sqlite3_wal_hook(state.handle, nullptr, nullptr);
}

// Unlike the checkpoint after a commit, a restart requested here waits for locks up to the
// connection's busy timeout.
DbResult<CheckpointResult> checkpoint(Database& db, CheckpointMode mode) {
  assert(!on_runtime_thread() && "SQLite runs on the blocking pool or the world thread, never on a runtime thread");
  return run_checkpoint(db.state->handle, mode);
}

// Runs all statements in the text in order, past the statement cache, and stops at the first
// failure. Statements that had already finished stay in effect unless a transaction surrounds
// them.
DbResult<void> execute_batch(Database& db, std::string_view sql) {
  assert(!on_runtime_thread() && "SQLite runs on the blocking pool or the world thread, never on a runtime thread");
  // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int code = sqlite3_exec(db.state->handle, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  DbError error{code, message ? message : sqlite3_errstr(code)};
  // The message was allocated by SQLite and must go back to it; error already holds a copy.
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// The handle is lent: the Database still owns it and closes it.
sqlite3* raw_handle(Database& db) { return db.state->handle; }

std::int64_t last_insert_rowid(Database& db) { return sqlite3_last_insert_rowid(db.state->handle); }

// Counts the rows of the latest INSERT, UPDATE or DELETE. Other statements leave the number as it
// was, so read it directly after the write it belongs to.
std::int64_t changes(Database& db) { return sqlite3_changes64(db.state->handle); }

// Registers a function of exactly one argument. The deterministic flag lets SQLite reuse a result,
// so the function must give the same output for the same input. There is no destructor callback
// because a bare function pointer owns nothing.
DbResult<void> add_text_function(Database& db, const char* name, TextFunction function) {
  int code = sqlite3_create_function_v2(db.state->handle, name, 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        reinterpret_cast<void*>(function), text_function_trampoline, nullptr,
                                        nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_of(db.state->handle, code));
  return {};
}

// ---------------------------------------------------------------------------------------
// Statements

Statement::Statement(ConnectionState* owner, IdleStatements::node_type cached)
    : owner(owner), handle(cached.mapped()), cached(std::move(cached)) {}

// Emptying the source's handle makes its later give_back do nothing, so the statement goes back
// once.
Statement::Statement(Statement&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), handle(std::exchange(other.handle, nullptr)),
      cached(std::move(other.cached)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its own connection before the members are
    // overwritten.
    give_back();
    owner = std::exchange(other.owner, nullptr);
    handle = std::exchange(other.handle, nullptr);
    cached = std::move(other.cached);
  }
  return *this;
}

Statement::~Statement() { give_back(); }

void Statement::give_back() {
  if (!handle) return;
  // The reset ends a run that stopped halfway, which could otherwise keep a read lock open.
  // Clearing the bindings is a separate step, as a reset keeps them and the next user of the
  // cached statement would inherit the old values.
  sqlite3_reset(handle);
  sqlite3_clear_bindings(handle);
  // Only idle statements count towards the limit: with 255 idle this one is kept as the 256th, and
  // with 256 idle it is finalized.
  if (owner && owner->idle.size() < statement_cache_capacity) owner->idle.insert(std::move(cached));
  else sqlite3_finalize(handle);
  cached = {};
  handle = nullptr;
}

DbResult<Statement> prepare(Database& db, std::string_view sql) {
  assert(!on_runtime_thread() && "SQLite runs on the blocking pool or the world thread, never on a runtime thread");
  ConnectionState* state = db.state.get();
  // The cache is keyed by the exact text, so different spacing makes a different entry. Extracting
  // the node takes the statement out while it is in use; a second prepare of the same text
  // meanwhile gets its own, and both can return because the container allows equal keys.
  if (auto found = state->idle.find(sql); found != state->idle.end()) return Statement(state, state->idle.extract(found));
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v3(state->handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &handle, &tail);
  if (code != SQLITE_OK) return std::unexpected(error_of(state->handle, code));
  // Empty text or a lone comment prepares without an error but yields a null handle.
  if (!handle) return std::unexpected(DbError{SQLITE_MISUSE, "the statement text holds no statement"});
  // One function runs one statement; a second one in the text would be silently dropped.
  for (; tail && *tail; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      // No Statement owns the handle yet, so it has to be finalized by hand.
      sqlite3_finalize(handle);
      return std::unexpected(DbError{SQLITE_MISUSE, "Multiple statements provided"});
    }
  }
  // A first use makes the node the statement goes back to; only a cache miss allocates.
  return Statement(state, state->idle.extract(state->idle.emplace(std::string(sql), handle)));
}

// Parameter indexes start at 1, unlike the column indexes of the readers, which start at 0. SQLite
// copies the bytes, so the caller's text may go away before the step.
DbResult<void> bind(Statement& statement, int index, std::string_view value) {
  return check_bind(statement.handle, sqlite3_bind_text64(statement.handle, index, value.data(), value.size(),
                                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> bind(Statement& statement, int index, const std::string& value) {
  return bind(statement, index, std::string_view(value));
}

// Without this overload a string literal would choose the bool one, because pointer to bool is a
// built-in conversion and ranks above the one to string_view.
DbResult<void> bind(Statement& statement, int index, const char* value) {
  return bind(statement, index, std::string_view(value));
}

DbResult<void> bind(Statement& statement, int index, std::int64_t value) {
  return check_bind(statement.handle, sqlite3_bind_int64(statement.handle, index, value));
}

// A plain int would otherwise be ambiguous between the std::int64_t, bool and double overloads.
DbResult<void> bind(Statement& statement, int index, int value) {
  return bind(statement, index, static_cast<std::int64_t>(value));
}

DbResult<void> bind(Statement& statement, int index, bool value) {
  return bind(statement, index, static_cast<std::int64_t>(value ? 1 : 0));
}

DbResult<void> bind(Statement& statement, int index, double value) {
  return check_bind(statement.handle, sqlite3_bind_double(statement.handle, index, value));
}

DbResult<void> bind(Statement& statement, int index, std::span<const std::byte> value) {
  return check_bind(statement.handle, sqlite3_bind_blob64(statement.handle, index, value.data(), value.size(),
                                                          SQLITE_TRANSIENT));
}

DbResult<void> bind(Statement& statement, int index, Null) {
  return check_bind(statement.handle, sqlite3_bind_null(statement.handle, index));
}

DbResult<void> bind(Statement& statement, int index, std::nullopt_t) { return bind(statement, index, Null{}); }

// True means a row is ready to read, false that the statement has finished. Values left in the row
// are valid only until the next step.
DbResult<bool> step(Statement& statement) {
  int code = sqlite3_step(statement.handle);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Taken before the reset, while the connection still holds this failure's message.
  DbError error = error_of(statement.handle, code);
  // A failed step leaves the statement needing a reset before its next use.
  sqlite3_reset(statement.handle);
  return std::unexpected(std::move(error));
}

DbResult<std::string> text_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(row, index, type));
  return read_text(row, index);
}

DbResult<std::optional<std::string>> optional_text_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(row, index, type));
  return std::optional<std::string>{TRY(read_text(row, index))};
}

// SQLite would convert on request, reading the text '5' as 5; checking the type first turns such a
// value into a mismatch error.
DbResult<std::int64_t> integer_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(row.handle, index));
}

DbResult<std::optional<std::int64_t>> optional_integer_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index, type));
  return std::optional<std::int64_t>{sqlite3_column_int64(row.handle, index)};
}

// Any nonzero integer counts as true, so 2 does as well; NULL is an error.
DbResult<bool> bool_column(Row row, int index) { return TRY(integer_column(row, index)) != 0; }

// Integers are accepted too, since a whole number can be stored as one when the column does not
// force REAL: a stored 3 reads as 3.0.
DbResult<double> real_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index, type));
  return sqlite3_column_double(row.handle, index);
}

DbResult<std::optional<double>> optional_real_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type == SQLITE_NULL) return std::optional<double>{};
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index, type));
  return std::optional<double>{sqlite3_column_double(row.handle, index)};
}

DbResult<std::vector<std::byte>> blob_column(Row row, int index) {
  int type = TRY(column_type(row, index));
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(row, index, type));
  return read_blob(row, index);
}

// ---------------------------------------------------------------------------------------
// Transactions

namespace {

// BEGIN, COMMIT and ROLLBACK run once or twice per batch: they come from the statement cache
// like every other statement instead of being parsed again each time.
DbResult<void> run_transaction_statement(Database& db, std::string_view sql) {
  TRY(execute(db, sql));
  return {};
}

}  // namespace

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction held so far is rolled back before the other is taken over. Its error is
    // dropped, as an assignment has no way to report it.
    if (db) (void)run_transaction_statement(*db, "ROLLBACK");
    db = std::exchange(other.db, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (db) (void)run_transaction_statement(*db, "ROLLBACK");
  db = nullptr;
}

// Immediate takes the write lock now, so a busy database shows up here and not at the first write.
// The guard keeps the address of db, which must not move or end before it.
DbResult<Transaction> begin_transaction(Database& db, TransactionKind kind) {
  TRY(run_transaction_statement(db, kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&db);
}

DbResult<void> commit(Transaction& transaction) {
  if (!transaction.db) return std::unexpected(DbError{SQLITE_MISUSE, "the transaction is no longer open"});
  // With a commit watch set, its hook runs inside this call, so a checkpoint it starts is over
  // before commit returns.
  auto committed = run_transaction_statement(*transaction.db, "COMMIT");
  // A failed COMMIT (for example a deferred foreign-key violation) leaves the transaction
  // open; the drop then rolls it back.
  if (!committed) return committed;
  transaction.db = nullptr;
  return {};
}

DbResult<void> rollback(Transaction& transaction) {
  if (!transaction.db) return {};
  // Cleared before the statement runs, so the destructor will not attempt a second rollback even
  // if this one fails.
  Database* db = std::exchange(transaction.db, nullptr);
  return run_transaction_statement(*db, "ROLLBACK");
}

// One name serves every savepoint: ROLLBACK TO and RELEASE act on the latest of that name.
Savepoint& Savepoint::operator=(Savepoint&& other) noexcept {
  if (this != &other) {
    (void)roll_back_to(*this);
    db = std::exchange(other.db, nullptr);
  }
  return *this;
}

Savepoint::~Savepoint() { (void)roll_back_to(*this); }

// Savepoints may nest, but as they share one name they must end in the reverse order of their
// opening; otherwise an outer guard would act on the inner savepoint.
DbResult<Savepoint> begin_savepoint(Database& db) {
  TRY(run_transaction_statement(db, "SAVEPOINT part"));
  return Savepoint(&db);
}

DbResult<void> release(Savepoint& savepoint) {
  if (!savepoint.db) return std::unexpected(DbError{SQLITE_MISUSE, "the savepoint is no longer open"});
  TRY(run_transaction_statement(*savepoint.db, "RELEASE part"));
  // Cleared only after success, so a failed release is still rolled back by the destructor.
  savepoint.db = nullptr;
  return {};
}

// ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow to remove
// it. On a guard that has already ended this does nothing and succeeds, which lets the destructor
// call it in every case.
DbResult<void> roll_back_to(Savepoint& savepoint) {
  if (!savepoint.db) return {};
  Database* db = std::exchange(savepoint.db, nullptr);
  TRY(run_transaction_statement(*db, "ROLLBACK TO part"));
  return run_transaction_statement(*db, "RELEASE part");
}

}  // namespace kestu::server
