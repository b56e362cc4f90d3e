/*
 * Walks UTF-8 text one scalar at a time to cut Unicode white space from both ends:
 * trim_unicode_white_space steps by the lengths that next_scalar returns and asks
 * is_unicode_white_space about each value.
 */
#include "assets/text.hpp"

namespace kestu::assets {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> next_scalar(std::string_view text, std::size_t i) {
  // `i` must be below text.size().
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) length = 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
  // The mask strips the length bits of the lead byte: for E3 80 80, length 3, 0xE3 & 0x0F is 3,
  // and two shifts by 6 give U+3000.
  char32_t value = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {value, length};
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = next_scalar(text, i);
    if (!is_unicode_white_space(c)) {
      if (!seen) start = i;
      seen = true;
      // Moves on with each character that is not white space, so inner gaps stay: " a b " gives
      // start 1 and end 4.
      end = i + length;
    }
    i += length;
  }
  return seen ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace kestu::assets
