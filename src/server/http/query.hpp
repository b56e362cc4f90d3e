#pragma once
// Typed reading of a request's query string (URL form encoding: '+' is a space, %XX is
// decoded). A parameter the route does not ask for is ignored; one it asks for may appear at
// most once. Refusals are plain-text 400 answers beginning "Failed to deserialize query
// string: ", as the request layer gives them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/handler.hpp"

namespace kestu::server::http {

// Every parameter in order, decoded. Text that does not decode to UTF-8 is kept as bytes.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw_query);

// A required text parameter: missing → "missing field `name`", twice → "duplicate field `name`".
std::expected<std::string, Response> query_text(const Request& request, std::string_view name);
std::expected<std::optional<std::string>, Response> query_optional_text(const Request& request, std::string_view name);
// "true" or "false"; anything else → "provided string was not `true` or `false`".
std::expected<std::optional<bool>, Response> query_optional_bool(const Request& request, std::string_view name);
// A decimal whole number within 64 bits; anything else → "invalid digit found in string"
// (or "number too large to fit in target type").
std::expected<std::optional<std::uint64_t>, Response> query_optional_u64(const Request& request, std::string_view name);

}  // namespace kestu::server::http
