/*
 * Replaces characters byte by byte with references through one shared loop; a flag decides whether
 * '"' is replaced too, and the string-returning functions wrap the appending ones.
 */
#include "html/escape.hpp"

namespace kestu::html {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) { append_escaped(out, text, false); }
void append_escaped_attribute(std::string& out, std::string_view value) { append_escaped(out, value, true); }

std::string escaped_text(std::string_view text) {
  std::string out;
  // A lower bound: each replacement is longer than its character, so the string may still grow.
  out.reserve(text.size());
  append_escaped_text(out, text);
  return out;
}

std::string escaped_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped_attribute(out, value);
  return out;
}

}  // namespace kestu::html
