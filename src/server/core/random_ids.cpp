/*
 * Maps the shared generators' results to server results: a failure's own text gives way to one
 * fixed 500 error, and a made string is moved out unchanged.
 */
#include "server/core/random_ids.hpp"

#include "platform/random.hpp"
#include "shared/ids.hpp"

namespace kestu::server {

namespace {

ApiResult<std::string> or_randomness_fault(std::expected<std::string, std::string> made) {
  if (!made) return std::unexpected(api_error(500, platform::os_randomness_error));
  return std::move(*made);
}

}  // namespace

ApiResult<std::string> new_random_id() { return or_randomness_fault(shared::random_id()); }

ApiResult<std::string> new_hex_token() { return or_randomness_fault(shared::random_hex_token()); }

}  // namespace kestu::server
