#pragma once
// Percent-decoding of request paths and query strings.

#include <string>
#include <string_view>

namespace kestu::server::http {

// Decodes %XX escapes (a '%' not followed by two hexadecimal digits stays as it is); with
// `plus_is_space` a '+' becomes a blank, as URL form encoding has it.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace kestu::server::http
