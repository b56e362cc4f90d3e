#include "server/core/user_path.hpp"

#include <string>
#include <system_error>

#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

bool something_exists_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::filesystem::path resolve_user_path(std::string_view typed, const std::filesystem::path& mount_root) {
  std::string_view trimmed = shared::trim_white_space(typed);
  std::filesystem::path as_typed{std::string(trimmed)};
  if (something_exists_at(as_typed)) return as_typed;
  if (trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':') {
    std::string rest(trimmed.substr(2));
    for (char& c : rest)
      if (c == '\\') c = '/';
    std::string drive(1, static_cast<char>(trimmed[0] | 0x20));
    std::filesystem::path mounted = mount_root.string() + drive + rest;
    if (something_exists_at(mounted)) return mounted;
  }
  return as_typed;
}

std::filesystem::path resolve_user_path(std::string_view typed) { return resolve_user_path(typed, "/mnt/"); }

}  // namespace kestu::server
