/*
 * Reads a Range header against a file's length and answers with one inclusive byte range.
 * parse_range strips the "bytes=" prefix, splits at the first dash and has read_number convert
 * each side. Text it cannot read gives `none`; a readable range that selects no byte gives
 * `unsatisfiable`.
 */
#include "assets/range.hpp"

#include <optional>

#include "shared/unicode.hpp"

namespace kestu::assets {

namespace {

// Decimal digits with an optional leading "+"; nothing for any other text or a value past 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits, a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t length) {
  using Kind = ByteRange::Kind;
  std::string_view text = shared::trim_white_space(header);
  if (!text.starts_with("bytes=")) return {};
  text.remove_prefix(6);
  if (text.find(',') != std::string_view::npos) return {};
  // A second dash stays in the last part, where read_number refuses it.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = shared::trim_white_space(text.substr(0, dash));
  std::string_view last_text = shared::trim_white_space(text.substr(dash + 1));
  std::optional<std::uint64_t> first, last;
  if (!first_text.empty() && !(first = read_number(first_text))) return {};
  if (!last_text.empty() && !(last = read_number(last_text))) return {};
  // An empty file has no last byte, and 0 - 1 would wrap.
  std::uint64_t end = length == 0 ? 0 : length - 1;
  std::uint64_t s = 0, e = 0;
  if (first && last) {
    s = *first;
    e = std::min(*last, end);
  } else if (first) {
    s = *first;
    e = end;
  } else if (last) {
    if (length == 0) return {};
    // A lone last number counts bytes from the end: 100 of 1000 starts at 900, and 5000 starts at
    // 0.
    s = *last <= length ? length - *last : 0;
    e = end;
  } else {
    return {};
  }
  if (s >= length || s > e) return {Kind::unsatisfiable, 0, 0};
  return {Kind::satisfiable, s, e};
}

}  // namespace kestu::assets
