#pragma once
// Small text rules of HTTP header values: names and tokens compare without regard to ASCII
// case, and optional white space (blanks and tabs) surrounds values.

#include <string>
#include <string_view>

namespace kestu::server::http {

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace kestu::server::http
