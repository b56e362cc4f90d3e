/*
 * Finds a typed name or id among pairs, lowering the text for names but comparing ids as typed.
 */
#include "server/richtext/link_names.hpp"

#include "shared/unicode.hpp"

namespace kestu::server {

std::optional<std::string> pair_value_ci(const LinkNamePairs& pairs, std::string_view text) {
  std::string lowered = shared::to_lower(text);
  for (const auto& [key, value] : pairs) {
    if (key == lowered || value == text) return value;
  }
  return std::nullopt;
}

}  // namespace kestu::server
