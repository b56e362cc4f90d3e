/*
 * Finds values in JSON roll data by dotted path, sorts them into kinds a formula can use, and
 * computes the built-in functions on plain doubles. lookup_roll_data relies on walk_data_path for
 * the search and then classifies what it found as missing, number, formula text or unusable. The
 * functions take no part in the lookup. Nothing here keeps state or changes the data.
 */
#include "dice/roll_data.hpp"

#include <cmath>
#include <limits>

#include "dice/numbers.hpp"
#include "shared/unicode.hpp"

namespace kestu::dice {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts digits only, so a sign or an empty segment is no index; leading zeros are allowed and
// 007 means 7.
std::optional<std::size_t> array_index(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  std::size_t index = 0;
  for (char c : segment) {
    if (!is_digit(c)) return std::nullopt;
    // Stops while index * 10 + 9 still fits, so the next line cannot wrap round to a small,
    // valid-looking index whatever the digit is.
    if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

// A sign, digits with an optional point (5. and .5 both count) and an optional exponent.
bool reads_as_decimal(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  // Digits on both sides of the point are added up, so 5. and .5 pass while a lone point or sign
  // is refused below.
  std::size_t mantissa_digits = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  // Leftover characters mean it is no number: 2d6 stops at the d, whereas 1e3 is read to its end.
  return at == text.size();
}

}  // namespace

// The result points into data and lives only as long as it does. An empty path still looks up one
// segment, the member with an empty name. Since every dot splits, a key that itself contains a dot
// cannot be reached.
const json::Value* walk_data_path(const json::Value& data, std::string_view path) {
  const json::Value* current = &data;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (current->is_object()) {
      const auto& members = current->get_ref<const json::Value::object_t&>();
      auto found = members.find(std::string(segment));
      if (found == members.end()) return nullptr;
      current = &found->second;
    } else if (current->is_array()) {
      const auto& elements = current->get_ref<const json::Value::array_t&>();
      auto index = array_index(segment);
      if (!index || *index >= elements.size()) return nullptr;
      current = &elements[*index];
    } else {
      // A scalar or null has nothing beneath it, yet a segment is still to be resolved.
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// JSON null counts as missing, just like an absent path, and so does a string of white space.
// Booleans become 1 or 0.
DataValue lookup_roll_data(const json::Value& data, std::string_view path) {
  const json::Value* found = walk_data_path(data, path);
  if (!found || found->is_null()) return {DataValue::Missing{}};
  if (found->is_boolean()) return {DataValue::Number{found->get<bool>() ? 1.0 : 0.0}};
  if (found->is_number()) return {DataValue::Number{found->get<double>()}};
  if (found->is_string()) {
    std::string_view text = shared::trim_white_space(found->get_ref<const std::string&>());
    if (text.empty()) return {DataValue::Missing{}};
    if (reads_as_decimal(text)) {
      double value = decimal_to_double(text);
      // A decimal that converts to a non-finite value is not returned as a number; it falls
      // through and is passed on as formula text.
      if (std::isfinite(value)) return {DataValue::Number{value}};
    }
    return {DataValue::Formula{std::string(text)}};
  }
  // Objects and arrays end up here: the path exists but holds no single value.
  return {DataValue::Unusable{}};
}

double apply_dice_function(DiceFunction function, std::span<const double> args) {
  // Without arguments x is NaN, which the one-argument functions pass on. They read only the first
  // argument and ignore the rest.
  double x = args.empty() ? std::numeric_limits<double>::quiet_NaN() : args[0];
  switch (function) {
    case DiceFunction::floor:
      return std::floor(x);
    case DiceFunction::ceil:
      return std::ceil(x);
    case DiceFunction::round:
      return std::floor(x + 0.5);  // halves go up: round(-2.5) is -2
    case DiceFunction::trunc:
      return std::trunc(x);
    case DiceFunction::abs:
      return std::fabs(x);
    case DiceFunction::sign:
      // NaN fails both comparisons below and would otherwise come out as 0.
      if (std::isnan(x)) return x;
      return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
    case DiceFunction::sqrt:
      return std::sqrt(x);
    case DiceFunction::min: {
      // Starting from infinity lets any smaller argument replace it; with no arguments, or only
      // NaN, infinity is what remains.
      double smallest = std::numeric_limits<double>::infinity();
      for (double arg : args) {
        if (arg < smallest) smallest = arg;  // NaN never compares less, so it is skipped
      }
      return smallest;
    }
    case DiceFunction::max: {
      double largest = -std::numeric_limits<double>::infinity();
      for (double arg : args) {
        if (arg > largest) largest = arg;
      }
      return largest;
    }
    case DiceFunction::pow:
      // A missing exponent becomes NaN, so pow(2) gives NaN and does not read past the arguments.
      return std::pow(x, args.size() > 1 ? args[1] : std::numeric_limits<double>::quiet_NaN());
  }
  return x;
}

}  // namespace kestu::dice
