/*
 * Builds the quoted form in one pass over the bytes, so multi-byte UTF-8 sequences come through
 * unchanged.
 */
#include "server/settings/toml_string.hpp"

#include <fmt/format.h>

namespace kestu::server {

std::string quote_toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, the bytes of é (0xC3 0xA9) are negative and would pass the `c < 0x20`
    // test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace kestu::server
