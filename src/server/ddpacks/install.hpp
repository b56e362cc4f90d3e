#pragma once
// Installing one Dungeondraft pack file as <data>/ddpacks/<id>: its pictures under textures/,
// its thumbnails under thumbnails/ and the index.json record. Runs on the import job's thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/ddpacks/pack_record.hpp"

namespace kestu::server {

// The pack's own description (res://packs/<name>.json).
struct PackJson {
  std::string id;
  std::string name;
  std::string author;
  std::string version;
  std::string keywords;  // comma-separated
  std::optional<bool> allow_3rd_party_mapping_software_to_read;
};

std::expected<PackJson, json::Error> read_pack_json(std::string_view text);

// Relative picture path -> the tag names that name it, sorted and without duplicates. A tags
// file that does not read gives no tags.
using TagMap = std::map<std::string, std::vector<std::string>>;
TagMap read_tags(std::string_view bytes);

bool is_picture_name(std::string_view relative_path);
bool is_picture_bytes(std::string_view bytes);

struct StoredPicture {
  std::string relative_path;  // textures/...
  std::string table_path;     // res://packs/<id>/textures/...
};
std::vector<PackAsset> build_pack_assets(const std::vector<StoredPicture>& pictures,
                                         const std::set<std::string>& thumbnails, TagMap tags);

// What the installer may be handed besides the pack: a stop request, seen between entries
// (server shutdown), and the rename it uses to move folders (tests make it fail).
struct InstallControl {
  const std::atomic<bool>* stop = nullptr;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Installs or reinstalls the pack; the message of a failure is a whole sentence for the user: a
// refusal of the pack, or a storage failure when a file or folder can't be read or written.
// A reinstall moves the installed folder aside before the new one takes its place and puts it
// back when that fails, so a failed rename never loses the installed pack.
ApiResult<Pack> import_ddpack(const std::filesystem::path& data, const std::filesystem::path& pack_file,
                              const InstallControl& control = {});

}  // namespace kestu::server
