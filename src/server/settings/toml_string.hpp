#pragma once

#include <string>
#include <string_view>

namespace kestu::server {

// A text as a TOML basic string for the settings file: backslash and double quote escaped,
// every control character but tab written as a TOML escape (a raw line break would make the
// file unreadable at the next start), everything else unchanged.
std::string quote_toml_string(std::string_view text);

}  // namespace kestu::server
