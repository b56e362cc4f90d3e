/*
 * Turns percent-escaped text into raw bytes and checks bytes for well-formed UTF-8. The two are
 * independent: decoding may produce bytes that are not UTF-8, and it does not check for that.
 */
#include "server/http/percent.hpp"

namespace kestu::server::http {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" passes with 2 < 3 and gives 4 * 16 + 1 = 65,
    // 'A', while a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    if ((byte & 0xE0) == 0xC0) length = 2, code = byte & 0x1F;
    else if ((byte & 0xF0) == 0xE0) length = 3, code = byte & 0x0F;
    else if ((byte & 0xF8) == 0xF0) length = 4, code = byte & 0x07;
    else return false;
    // A sequence cut short by the end of the text is invalid; this also keeps the loop below in
    // bounds.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

}  // namespace kestu::server::http
