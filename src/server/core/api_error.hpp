#pragma once
// The one failure value of the server: an HTTP status and one short sentence for the user,
// and what kind of failure it is. It is answered as that status with the JSON object
// {"error": message}.
//
// The kind tells what the user sees apart from what the server must hear about: a refusal
// (bad input, a state the user can change) is answered and forgotten; a storage failure (the
// disk or the database said no) and a fault of the program are answered with the same text
// and logged once, with their cause, where they become an answer (log_failure).
//
// Every library error reaches it through one conversion used by TRY and CO_TRY:
// std::error_code and the JSON reader's json::Error here, DbError beside it in db/sqlite.hpp,
// the asset store's and the Foundry reader's errors in core/library_errors.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kestu::json {
struct Error;
}

namespace kestu::server {

enum class ErrorKind : std::uint8_t {
  refusal,  // the user's to mend: bad input, or a state that forbids the request
  storage,  // the disk or the database failed; `cause` says where and how
  fault,    // the program broke its own promise (a record vanished, a definition is broken)
};

struct ApiError {
  std::uint16_t status = 500;
  std::string message;  // what the user is shown
  ErrorKind kind = ErrorKind::refusal;
  std::string cause;    // for the log only: the failing step and the library's own text
};

// A refusal, or a fault when the status is 500 or above: a 5xx is never the user's doing.
ApiError api_error(std::uint16_t status, std::string_view message);

// A storage failure answered with `status` and `message`; `cause` is logged, never shown.
ApiError storage_failure(std::uint16_t status, std::string_view message, std::string_view cause);

// Puts where the failure happened in front of its cause ("{context}: {cause}"); the status
// and the text the user sees stay as they are.
ApiError with_context(ApiError error, std::string_view context);

// The same failure answered with another status; its kind and cause stay, so a storage
// failure answered with a 4xx is still logged.
ApiError answered_with_status(ApiError error, std::uint16_t status);

// The same failure with `prefix` in front of the text the user sees; the cause stays.
ApiError with_text_prefix(ApiError error, std::string_view prefix);

// Logs a storage failure or a fault, once, at the place where it becomes an answer: `where`
// names that place (a route, a tool, a start-up step). Refusals are not logged.
void log_failure(const ApiError& error, std::string_view where);

// The form used in log lines: ApiError(404, "no such \"x\"").
std::string debug_form(const ApiError& error);

// Any file or folder failure becomes a storage failure answered 500 with the failure's own
// text; an operating-system error reads as the system's message followed by " (os error N)".
ApiError io_error(const std::error_code& error);
ApiError io_error(std::string_view message);

// What TRY and CO_TRY pass up from a file or folder call: io_error.
ApiError convert_error(std::type_identity<ApiError>, std::error_code error);
// From the JSON reader: a refusal, 400 with the reader's text (line and column included).
ApiError convert_error(std::type_identity<ApiError>, const json::Error& error);

// Seconds since 1970-01-01 UTC for stored times; 0 for a clock set before 1970.
std::int64_t unix_now();

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Passes a looked-up value through or fails with a fixed status and message.
template <class T>
ApiResult<T> value_or_error(std::optional<T> value, std::uint16_t status, std::string_view message) {
  if (value) return std::move(*value);
  return std::unexpected(api_error(status, message));
}

// The named constructors used at fixed places of the server: a missing record there is a
// fault (500) or a refusal (404), as api_error sorts them.
template <class T> ApiResult<T> user_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "user vanished"); }
template <class T> ApiResult<T> world_or_404(std::optional<T> v) { return value_or_error(std::move(v), 404, "no such world"); }
template <class T> ApiResult<T> definition_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "a broken definition"); }
template <class T> ApiResult<T> pack_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "a broken pack"); }
template <class T> ApiResult<T> world_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "world vanished"); }

}  // namespace kestu::server
