#pragma once
// The one failure value of every route handler: an HTTP status and one short sentence for
// the user. It is answered as that status with the JSON object {"error": message}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestu::server {

struct ApiError {
  std::uint16_t status = 500;
  std::string message;
};

ApiError api_error(std::uint16_t status, std::string_view message);

// The form used in log lines: ApiError(404, "no such \"x\"").
std::string debug_form(const ApiError& error);

// Any file or folder failure becomes 500 with the failure's own text; an operating-system
// error reads as the system's message followed by " (os error N)".
ApiError io_error(const std::error_code& error);
ApiError io_error(std::string_view message);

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

// The named constructors used at fixed places of the server.
template <class T> ApiResult<T> user_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "user vanished"); }
template <class T> ApiResult<T> world_or_404(std::optional<T> v) { return value_or_error(std::move(v), 404, "no such world"); }
template <class T> ApiResult<T> definition_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "a broken definition"); }
template <class T> ApiResult<T> pack_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "a broken pack"); }
template <class T> ApiResult<T> world_or_500(std::optional<T> v) { return value_or_error(std::move(v), 500, "world vanished"); }

}  // namespace kestu::server
