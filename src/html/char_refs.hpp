#pragma once
// Character references inside attribute values, read the way a browser reads them, so that
// a value compared by the server means what the player's browser will take it to mean.

#include <string>
#include <string_view>

namespace kestu::html {

// Decodes the numeric references (&#115; &#x73;, with the browser's replacements for zero,
// surrogates, out-of-range values and the C1 range) and the named references that stand for
// ASCII characters (&Tab; &NewLine; &amp; &lt; &fjlig; …), under the attribute rule that a
// legacy name without its semicolon stays literal before a letter, digit or '='. Any other
// named reference stands for a character outside ASCII and is kept as written: it can never
// make or break an ASCII token, id or name.
std::string decode_attribute_value(std::string_view raw);

}  // namespace kestu::html
