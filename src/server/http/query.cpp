/*
 * Reads typed parameters out of a request's raw query string. The typed readers all go through one
 * lookup that walks the decoded pairs and separates absent, given once and given twice; each then
 * adds its own parsing. Errors travel as ready-made 400 responses in the unexpected side, so a
 * handler can return them unchanged.
 */
#include "server/http/query.hpp"

#include <charconv>

#include <fmt/format.h>

#include "shared/percent.hpp"

namespace kestu::server::http {

namespace {

constexpr std::string_view query_refusal = "Failed to deserialize query string";

Response refuse(std::string_view reason) { return text_response(400, fmt::format("{}: {}", query_refusal, reason)); }

// The one value of `name`, none when absent, a refusal when given twice.
std::expected<std::optional<std::string>, Response> single_value(const Request& request, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [key, value] : query_pairs(request.query)) {
    if (key != name) continue;
    // The search goes on after a match so that a repeat is noticed, even one with the same value.
    if (found) return std::unexpected(refuse(fmt::format("duplicate field `{}`", name)));
    found = std::move(value);
  }
  return found;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw_query.empty()) {
    auto end = raw_query.find('&');
    std::string_view part = raw_query.substr(0, end);
    // Without a further '&' the rest becomes empty, which ends the loop.
    raw_query = end == std::string_view::npos ? std::string_view{} : raw_query.substr(end + 1);
    if (part.empty()) continue;
    auto equals = part.find('=');
    std::string_view key = part.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
    // Splitting comes before decoding, so an escaped %26 or %3D stays part of its key or value. A
    // part without '=' becomes a key with an empty value.
    pairs.emplace_back(shared::percent_decode(key, true), shared::percent_decode(value, true));
  }
  return pairs;
}

std::expected<std::string, Response> query_text(const Request& request, std::string_view name) {
  auto value = single_value(request, name);
  if (!value) return std::unexpected(std::move(value).error());
  // Only an absent parameter is missing; "name=" succeeds with an empty string.
  if (!*value) return std::unexpected(refuse(fmt::format("missing field `{}`", name)));
  return std::move(**value);
}

std::expected<std::optional<std::string>, Response> query_optional_text(const Request& request, std::string_view name) {
  return single_value(request, name);
}

std::expected<std::optional<bool>, Response> query_optional_bool(const Request& request, std::string_view name) {
  auto value = single_value(request, name);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<bool>{};
  if (**value == "true") return std::optional<bool>{true};
  if (**value == "false") return std::optional<bool>{false};
  return std::unexpected(refuse("provided string was not `true` or `false`"));
}

std::expected<std::optional<std::uint64_t>, Response> query_optional_u64(const Request& request, std::string_view name) {
  auto value = single_value(request, name);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<std::uint64_t>{};
  const std::string& text = **value;
  std::string_view digits = text;
  // A literal '+' in the URL has already been decoded to a blank and fails below as an invalid
  // digit; just %2B arrives here as a sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(refuse("cannot parse integer from empty string"));
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error == std::errc::result_out_of_range) return std::unexpected(refuse("number too large to fit in target type"));
  // from_chars stops at the first non-digit and still reports success, so "12x" is caught by the
  // end position. A '-' is never accepted for an unsigned type.
  if (error != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(refuse("invalid digit found in string"));
  return std::optional<std::uint64_t>{number};
}

}  // namespace kestu::server::http
