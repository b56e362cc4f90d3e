#pragma once
// Percent-decoding: request paths and query strings, and file references in imported documents.

#include <string>
#include <string_view>

namespace kestu::shared {

// Decodes %XX escapes (a '%' not followed by two hexadecimal digits stays as it is); with
// `plus_is_space` a '+' becomes a blank, as URL form encoding has it.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace kestu::shared
