/*
 * Turns asset store and Foundry reader errors into ApiErrors, choosing by the error's variant
 * between a storage failure, which also carries a cause naming its source, and a plain refusal.
 */
#include "server/core/library_errors.hpp"

#include <variant>

namespace kestu::server {

ApiError convert_error(std::type_identity<ApiError>, const assets::AssetError& error) {
  const auto status = static_cast<std::uint16_t>(assets::asset_error_status(error));
  const std::string text = assets::describe_asset_error(error);
  const bool storage = std::holds_alternative<assets::asset_error::Io>(error) ||
                       std::holds_alternative<assets::asset_error::Json>(error);
  return storage ? storage_failure(status, text, "asset store: " + text) : api_error(status, text);
}

ApiError convert_error(std::type_identity<ApiError>, const foundry::FoundryError& error) {
  constexpr std::uint16_t status = 400;
  const std::string text = foundry::fmt_foundry_error(error);
  // Only a MessageFailure is a refusal; any other alternative, including one added later, counts
  // as storage.
  if (std::holds_alternative<foundry::MessageFailure>(error)) return api_error(status, text);
  return storage_failure(status, text, "Foundry read: " + text);
}

}  // namespace kestu::server
