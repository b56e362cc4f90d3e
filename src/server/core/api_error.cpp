#include "server/core/api_error.hpp"

#include <chrono>

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestu::server {

ApiError api_error(std::uint16_t status, std::string_view message) {
  return ApiError{status, std::string(message)};
}

std::string debug_form(const ApiError& error) {
  return fmt::format("ApiError({}, {})", error.status, json::debug_quoted(error.message));
}

ApiError io_error(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return api_error(500, fmt::format("{} (os error {})", error.message(), error.value()));
  return api_error(500, error.message());
}

ApiError io_error(std::string_view message) { return api_error(500, message); }

std::int64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace kestu::server
