#pragma once
// The metadata record of an asset (meta/<hash>.json) and the tile pyramid's description.
// Records on disk are pretty JSON written last by ingest; API answers carry the same record
// compactly. Readers skip unknown members and refuse duplicate and missing required ones.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/store.hpp"

namespace kestu::assets {

// The accepted media, in a fixed order: sniffing reports the index.
enum class MediaType : std::uint8_t { webp, png, jpeg, webm, mp4, ogg, mp3, wav, flac, gltf_binary };

std::string_view media_type_string(MediaType type);  // "image/png", ...
std::string_view media_extension(MediaType type);    // "png", "jpg", "glb", ...
std::optional<MediaType> media_type_from_string(std::string_view text);
std::optional<MediaType> media_type_from_kind(std::uint8_t kind);
bool is_picture(MediaType type);

struct TileLevel {
  std::uint32_t level = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  bool operator==(const TileLevel&) const = default;
};

struct TileSet {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tile_size = 0;
  std::string format;
  std::vector<TileLevel> levels;
  bool operator==(const TileSet&) const = default;
};

struct AssetMeta {
  ContentHash hash;
  MediaType mime = MediaType::webp;
  std::uint64_t size = 0;
  std::string original_name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> thumbnail;  // "thumbs/<hash>.webp"
  std::optional<TileSet> tiles;
  bool operator==(const AssetMeta&) const = default;
};

// The record's pretty text as it is stored (no line break after the closing brace).
std::expected<std::string, AssetError> write_meta_json(const AssetMeta& meta);
// Appends the record compactly (the asset's answer form) to `out`.
void write_asset_info(const AssetMeta& meta, std::string& out);
// The pretty text of a tile pyramid's manifest.json.
std::expected<std::string, AssetError> write_tile_manifest(const TileSet& tiles);

// Reads a record from its text; refusals are `Json` with the reader's message and position.
std::expected<AssetMeta, AssetError> read_meta_json(std::string_view text);

// The stored record of a hash; nothing when its file does not exist. Blocking.
std::expected<std::optional<AssetMeta>, AssetError> load_asset_meta(const AssetStore& store, const ContentHash& hash);

// Reads a whole file; nothing when it does not exist, `Io` for any other failure.
std::expected<std::optional<std::string>, AssetError> read_whole_file(const std::filesystem::path& path);

}  // namespace kestu::assets
