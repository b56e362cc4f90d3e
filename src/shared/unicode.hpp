#pragma once
// Unicode rules shared by names, links and languages. Texts are UTF-8 that the JSON reader
// has already checked; ill-formed bytes count as one U+FFFD each and never crash.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestu::shared {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The check for
// text that arrives from files, the environment, paths and databases.
bool is_valid_utf8(std::string_view text);

// Full lower-case mapping (one character may become several; a capital sigma ending a word
// becomes the final small sigma).
std::string to_lower(std::string_view text);

// Full upper-case mapping of the whole text (ß becomes SS).
std::string to_upper(std::string_view text);

// The first character in full upper case, the rest unchanged.
std::string upper_first(std::string_view text);

// Drops leading and trailing characters with the White_Space property.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values (what a user would call characters, before combining).
std::size_t count_scalars(std::string_view text);

bool is_white_space(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphabetic(char32_t c);
// Numeric in the broad sense: decimal digits, letter numbers and other numbers (Nd, Nl, No).
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Decodes the scalar value starting at text[offset] and advances offset past it.
char32_t next_scalar(std::string_view text, std::size_t& offset);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace kestu::shared
