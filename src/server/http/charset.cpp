/*
 * Judges an answer by its first content-type value alone, and rewrites the header list only when
 * that value passes every check.
 */
#include "server/http/charset.hpp"

#include <algorithm>

namespace kestu::server::http {

namespace {

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool wants_charset(std::string_view value) {
  // Case matters here, and only text/ is a prefix match: "Text/html" or "image/svg+xml; x=1" gets
  // no charset.
  return value.starts_with("text/") || value == "image/svg+xml" || value == "application/javascript";
}

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool names_charset(std::string_view value) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A match anywhere counts, so "text/html; Charset=latin1" keeps its own.
  return lower.find("charset") != std::string::npos;
}

}  // namespace

void add_utf8_charset(Response& response) {
  auto first = response.headers.get("content-type");
  if (!first || first->empty()) return;
  // Copied because the pass below overwrites the field it came from.
  std::string value(*first);
  if (!is_visible_ascii_or_tab(value) || !wants_charset(value) || names_charset(value)) return;
  // Keep the header where it stands; drop any further content-type values.
  auto& fields = response.headers.fields;
  bool replaced = false;
  std::erase_if(fields, [&](auto& field) {
    if (!same_name(field.first, "content-type")) return false;
    // Values "text/html" then "text/plain" leave one field, "text/html; charset=utf-8"; after an
    // early return above, duplicates stay.
    if (replaced) return true;
    field.second = value + "; charset=utf-8";
    replaced = true;
    return false;
  });
}

}  // namespace kestu::server::http
