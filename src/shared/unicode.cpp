/*
 * Works on UTF-8 text one scalar value at a time, leaning on ICU for character properties and case
 * rules. Trimming, counting and case mapping all decode through next_scalar, which turns
 * ill-formed input into U+FFFD and so cannot report it. is_valid_utf8 therefore has its own strict
 * decoder. Case mapping goes from UTF-8 to UTF-16, through an ICU mapper and back. No state is
 * kept between calls.
 */
#include "shared/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace kestu::shared {
namespace {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // A scalar never takes more UTF-16 units than it had UTF-8 bytes (four bytes become two units),
  // so this reserve is enough.
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t c = next_scalar(text, offset);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Scalars above U+FFFF need a surrogate pair: U+1F3B2 becomes D83C DFB2.
      out += static_cast<char16_t>(U16_LEAD(c));
      out += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    // U16_NEXT advances i by one unit, or by two for a surrogate pair, so the loop header has no
    // step of its own.
    U16_NEXT(text.data(), i, text.size(), c);
    append_utf8(out, c);
  }
  return out;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMapper mapper) {
  std::u16string source = to_utf16(text);
  // Full case mapping grows a text by at most a factor of three.
  std::u16string target(source.size() * 3 + 1, u'\0');
  // ICU functions return at once if the status passed in already holds a failure, so it must start
  // as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = mapper(reinterpret_cast<UChar*>(target.data()), static_cast<int32_t>(target.size()),
                          reinterpret_cast<const UChar*>(source.data()),
                          static_cast<int32_t>(source.size()), "", &status);
  // A failed mapping hands back the text unchanged; callers get no sign of the failure.
  if (U_FAILURE(status)) return std::string(text);
  // length counts the units written without the terminating NUL, so this cuts off the spare room.
  target.resize(static_cast<std::size_t>(length));
  return to_utf8(target);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    // The high bits of the lead byte give the sequence length and the rest start the code point. A
    // stray continuation byte (80 to BF) or a byte from F8 up matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07;
    else return false;
    // Must come before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The bit patterns alone let through overlong forms and surrogates: C0 80 decodes to 0 in two
    // bytes, and ED A0 80 decodes to D800.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// offset must be below text.size() on entry, because U8_NEXT reads a byte before it checks the
// length. It moves by at least one byte even on ill-formed input, so loops over a text end.
// Positions pass through int32_t, which bounds the text size.
char32_t next_scalar(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Picks the shortest form by range and does not check c. For example, U+00E9 gives C3 A9: 0xE9 >>
// 6 is 3, and the low six bits are 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lower(std::string_view text) { return map_case(text, u_strToLower); }

std::string to_upper(std::string_view text) { return map_case(text, u_strToUpper); }

// next_scalar is called only to learn how many bytes the first character takes. That slice alone
// is mapped, so "ßig" becomes "SSig".
std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t offset = 0;
  next_scalar(text, offset);
  return to_upper(text.substr(0, offset)) + std::string(text.substr(offset));
}

// The result is a view into the caller's text, so it lives only as long as that text does.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding advances a copy, so begin still points at the first character to keep when the loop
    // breaks.
    std::size_t next = begin;
    if (!is_white_space(next_scalar(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // next_scalar moves its offset, and start is still needed as the new end.
    std::size_t probe = start;
    if (!is_white_space(next_scalar(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) next_scalar(text, offset);
  return count;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace kestu::shared
