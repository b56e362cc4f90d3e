/*
 * Builds, alters and logs the server's failure value. Library errors enter through convert_error,
 * callers may then add context or change the status, and log_failure writes the result. The
 * message goes to the user and the cause to the log, so helpers change one without the other.
 */
#include "server/core/api_error.hpp"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "server/core/named_logger.hpp"

namespace kestu::server {

ApiError api_error(std::uint16_t status, std::string_view message) {
  return ApiError{status, std::string(message), status >= 500 ? ErrorKind::fault : ErrorKind::refusal, {}};
}

ApiError storage_failure(std::uint16_t status, std::string_view message, std::string_view cause) {
  return ApiError{status, std::string(message), ErrorKind::storage, std::string(cause)};
}

ApiError with_context(ApiError error, std::string_view context) {
  // Without a cause the message takes its place, so the first context has text to stand before.
  // Further calls put the outer step in front: "outer: inner: text".
  const std::string_view cause = error.cause.empty() ? std::string_view(error.message) : std::string_view(error.cause);
  error.cause = fmt::format("{}: {}", context, cause);
  return error;
}

ApiError answered_with_status(ApiError error, std::uint16_t status) {
  error.status = status;
  return error;
}

ApiError with_text_prefix(ApiError error, std::string_view prefix) {
  error.message.insert(0, prefix);
  return error;
}

void log_failure(const ApiError& error, std::string_view where) {
  // Goes by kind, not by status, so a storage failure answered with 404 is still logged.
  if (error.kind == ErrorKind::refusal) return;
  const std::string_view cause = error.cause.empty() ? std::string_view(error.message) : std::string_view(error.cause);
  named_logger("kestu_server::errors", "kestu_server")
      ->error("{}: {}: {} (answered {} {})", where, error.kind == ErrorKind::storage ? "storage failure" : "fault",
              json::log_text(cause), error.status, json::log_text(error.message));
}

std::string debug_form(const ApiError& error) {
  return fmt::format("ApiError({}, {})", error.status, json::debug_quoted(error.message));
}

ApiError io_error(const std::error_code& error) {
  // Only these two categories carry operating-system numbers; for others the value would mislead.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return io_error(fmt::format("{} (os error {})", error.message(), error.value()));
  return io_error(error.message());
}

ApiError io_error(std::string_view message) { return storage_failure(500, message, message); }

// The type_identity argument carries no data; it names the wanted error type for overload
// resolution.
ApiError convert_error(std::type_identity<ApiError>, std::error_code error) { return io_error(error); }

ApiError convert_error(std::type_identity<ApiError>, const json::Error& error) { return api_error(400, error.text()); }

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace kestu::server
