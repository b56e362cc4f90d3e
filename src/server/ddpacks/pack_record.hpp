#pragma once
// The record of an installed Dungeondraft pack: ddpacks/<id>/index.json, written once by the
// installer and read by the installed-pack list. Nothing but a valid record makes a folder an
// installed pack.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::server {

struct PackAsset {
  std::string file;    // textures/... inside the pack folder
  std::string kind;    // the lower-cased folder under textures/, or empty
  std::string name;    // made from the file name
  std::string folder;  // the folders between kind and file name, or empty
  std::vector<std::string> tags;
  std::optional<std::string> thumb;  // thumbnails/... when the pack carries one
};

struct Pack {
  std::string id;
  std::string name;
  std::string author;
  std::string version;
  std::vector<std::string> keywords;
  std::string source;  // the pack file's own name
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  std::vector<PackAsset> assets;
};

// A path of plain names under `top` ("textures/" or "thumbnails/"): no empty, "." or ".."
// component, no leading "/", no "\" and no NUL byte.
bool is_plain_pack_path(std::string_view path, std::string_view top);

// Compact JSON, members in record order; `tags` and `thumb` left out when empty.
std::string write_pack_record(const Pack& pack);

// The record read from `folder`/index.json; nothing when it cannot be read or is not a valid
// record. A record whose id breaks the id rule, or whose files and thumbnails are not plain
// paths inside the pack, is not valid: the routes build disk paths from them.
std::optional<Pack> read_pack_record(const std::filesystem::path& folder);

}  // namespace kestu::server
