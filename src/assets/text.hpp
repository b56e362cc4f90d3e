#pragma once
// Small text helpers of the store: Unicode white space and UTF-8 scalars.

#include <cstddef>
#include <string_view>
#include <utility>

namespace kestu::assets {

bool is_unicode_white_space(char32_t c);
// One UTF-8 scalar at `i`: its value and length; a byte that does not start a well-formed
// sequence counts as one character of its own.
std::pair<char32_t, std::size_t> next_scalar(std::string_view text, std::size_t i);
// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kestu::assets
