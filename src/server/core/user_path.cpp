/*
 * Turns typed text into a path to open: it trims Unicode white space by decoding UTF-8 from both
 * ends, tries the text as it stands, and only then tries a drive path under the mount root. If
 * neither exists, the trimmed text comes back.
 */
#include "server/core/user_path.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kestu::server {

namespace {

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; none for a malformed sequence,
// which is never white space.
std::optional<std::pair<std::uint32_t, std::size_t>> code_point_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // The shift leaves the lead byte's payload bits. For C2 A0 the mask is 0x7F >> 2 = 0x1F, which
  // gives 2, and the next byte makes it (2 << 6) | 0x20 = 0xA0, a no-break space.
  std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return std::pair{value, length};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto first = code_point_at(text, 0);
    if (!first || !is_unicode_white_space(first->first)) break;
    text.remove_prefix(first->second);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    auto last = code_point_at(text, start);
    // The decoded character must end exactly where the text ends; otherwise stray continuation
    // bytes would be cut off with it.
    if (!last || start + last->second != text.size() || !is_unicode_white_space(last->first)) break;
    text.remove_suffix(last->second);
  }
  return text;
}

bool something_exists_at(const std::filesystem::path& path) {
  std::error_code error;
  // With an error_code, a path that can't be examined counts as absent instead of throwing.
  return std::filesystem::exists(path, error);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::filesystem::path resolve_user_path(std::string_view typed, const std::filesystem::path& mount_root) {
  std::string_view trimmed = trim_white_space(typed);
  std::filesystem::path as_typed{std::string(trimmed)};
  if (something_exists_at(as_typed)) return as_typed;
  if (trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':') {
    std::string rest(trimmed.substr(2));
    for (char& c : rest)
      if (c == '\\') c = '/';
    // Setting bit 0x20 puts an ASCII letter in lower case, so C becomes c.
    std::string drive(1, static_cast<char>(trimmed[0] | 0x20));
    // Plain concatenation, so mount_root must end with a slash.
    std::filesystem::path mounted = mount_root.string() + drive + rest;
    if (something_exists_at(mounted)) return mounted;
  }
  return as_typed;
}

std::filesystem::path resolve_user_path(std::string_view typed) { return resolve_user_path(typed, "/mnt/"); }

}  // namespace kestu::server
