// The checks of a wiki zip request on arbitrary input: the whole input as a page path, as an
// asset reference and as a top-folder name, and as the JSON body whose every path and
// reference then passes the same checks. Never crashes; a path that passes stays inside the
// top folder; an asset that passes names a lower-case entry that reads back as the same hash.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "server/publish/wiki_zip.hpp"

namespace {

using namespace kestu::server;

bool plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void check_page_path(std::string_view path) {
  if (!is_page_path(path)) return;
  if (path.empty() || path.size() > 200 || path.starts_with("assets/")) __builtin_trap();
  // Joined under the top folder, it stays there and names a file, never the folder itself.
  const std::filesystem::path joined = (std::filesystem::path("top") / std::string(path)).lexically_normal();
  auto part = joined.begin();
  if (part == joined.end() || *part != "top" || ++part == joined.end()) __builtin_trap();
  for (; part != joined.end(); ++part)
    if (*part == ".." || *part == "." || part->empty()) __builtin_trap();
}

void check_asset(std::string_view reference) {
  auto asset = parse_wiki_asset(reference);
  if (!asset) return;
  const std::string hex = kestu::assets::hash_hex(asset->hash);
  const std::string entry = "assets/" + hex + "." + asset->extension;
  if (hex.size() != 64 || asset->extension.empty() || asset->extension.size() > 8) __builtin_trap();
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
  for (char c : asset->extension)
    if (!plain_byte(c) || c == '-' || c == '_') __builtin_trap();
  // The entry sits in the assets folder, one level down.
  if (entry.find('/', 7) != std::string::npos || entry.find("..") != std::string::npos) __builtin_trap();
  auto again = parse_wiki_asset("asset:" + hex + "." + asset->extension);
  if (!again || again->hash != asset->hash || again->extension != asset->extension) __builtin_trap();
}

void check_top_folder(std::string_view name) {
  const std::string folder = wiki_top_folder(name);
  if (folder.empty() || folder.size() > 60) __builtin_trap();
  for (char c : folder)
    if (!plain_byte(c)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_page_path(text);
  check_asset(text);
  check_top_folder(text);
  auto request = kestu::json::read_text<ZipRequest>(text);
  if (!request) return 0;
  check_top_folder(request->name);
  for (const auto& [path, page] : request->files) check_page_path(path);
  for (const auto& reference : request->assets) check_asset(reference);
  return 0;
}
