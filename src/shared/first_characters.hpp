#pragma once
// Quoting only the start of a long text (a client's key, a server's answer) in a message.

#include <cstddef>
#include <string_view>

#include "shared/unicode.hpp"

namespace kestu::shared {

// The first `count` characters (scalar values) of a UTF-8 text, never cutting one in half.
inline std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) next_scalar(text, offset);
  return text.substr(0, offset);
}

}  // namespace kestu::shared
