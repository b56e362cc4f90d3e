/*
 * Escapes a path piece by piece, so the slashes between pieces never reach the encoder.
 */
#include "server/core/url_path.hpp"

namespace kestu::server {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view piece) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(piece.size());
  for (char ch : piece) {
    // A plain char may be signed; the cast keeps bytes from 0x80 up from becoming negative indexes
    // below.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: a space, 0x20, gives "%20".
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string encode_path_segments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Leaving only after the last piece keeps a trailing slash.
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace kestu::server
