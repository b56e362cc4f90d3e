#pragma once
// Decimal text to and from doubles, as formulas and their texts write numbers.

#include <string>
#include <string_view>

namespace kestu::dice {

// The shortest decimal text that reads back as the same double, never with an exponent;
// whole values carry no fractional part. NaN is "NaN", the infinities "inf" and "-inf".
std::string shortest_decimal(double value);

// A number as roll texts show it: zero of either sign is "0", whole values below 10^15 in
// magnitude are decimal integers, anything else is its shortest decimal.
std::string format_number(double value);

// The nearest double to a decimal text already checked to be digits with an optional
// point, sign and exponent. Too large reads as infinity, too small as zero.
double decimal_to_double(std::string_view text);

}  // namespace kestu::dice
