#pragma once
// Percent-encoding of the URL paths the server hands out for files (pack pictures, effect
// clips): every byte but the unreserved ones is escaped, "/" between segments is kept.

#include <string>
#include <string_view>

namespace kestu::server {

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex);
// a character of several UTF-8 bytes becomes one escape per byte.
std::string percent_encode(std::string_view piece);

// Each "/"-separated segment percent-encoded, the "/" kept; empty segments stay empty and a
// backslash is no separator ("%5C").
std::string encode_path_segments(std::string_view path);

}  // namespace kestu::server
