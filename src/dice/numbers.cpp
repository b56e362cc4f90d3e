#include "dice/numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace kestu::dice {

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form; fixed notation of a large value
  // would spell out its whole binary expansion (2^64 as 18446744073709551616) instead of
  // padding the shortest digits with zeros (18446744073709552000).
  std::array<char, 32> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;

  std::string out = std::signbit(value) ? "-" : "";
  // The decimal point stands behind this many of the digits.
  const long point = long(exponent) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= long(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point - long(digits.size())), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_number(double value) {
  if (value == 0) return "0";
  return shortest_decimal(value);
}

namespace {

// Which side of the range a decimal text that does not fit a double falls off: the power of
// ten of its first significant digit, sign of the exponent included.
bool overflows(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  long magnitude = 0;
  bool seen_significant = false;
  bool after_point = false;
  long leading_fraction_zeros = 0;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    char c = text[at];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      if (seen_significant || c != '0') {
        seen_significant = true;
        ++magnitude;
      }
    } else if (!seen_significant) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        seen_significant = true;
        magnitude = -leading_fraction_zeros;
      }
    }
  }
  long exponent = 0;
  if (at < text.size()) {
    ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    for (; at < text.size(); ++at) {
      if (exponent < 100000) exponent = exponent * 10 + (text[at] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

double decimal_to_double(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view unsigned_text = text;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) unsigned_text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    value = overflows(unsigned_text) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace kestu::dice
