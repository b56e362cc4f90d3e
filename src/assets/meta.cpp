/*
 * Turns asset records into JSON text and back, and maps media types between enum value, index,
 * MIME string and file extension. The MIME strings come from one table,
 * json::Enum<MediaType>::names, which is indexed one way and searched the other. load_asset_meta
 * chains read_whole_file and read_meta_json: a missing file travels as an empty optional, a failed
 * read or parse as an AssetError.
 */
#include "assets/meta.hpp"


#include <cerrno>

#include "assets/meta_json.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"

namespace kestu::assets {

std::string_view media_extension(MediaType type) {
  using enum MediaType;
  switch (type) {
    case webp: return "webp";
    case png: return "png";
    case jpeg: return "jpg";
    case webm: return "webm";
    case mp4: return "mp4";
    case ogg: return "ogg";
    case mp3: return "mp3";
    case wav: return "wav";
    case flac: return "flac";
    case gltf_binary: return "glb";
  }
  return "bin";
}

std::string_view media_type_string(MediaType type) {
  // The enum value is the table index, so the table must keep the enumerators' order: mp3 is 6 and
  // finds "audio/mpeg" at names[6].
  return json::Enum<MediaType>::names[static_cast<std::size_t>(type)].second;
}

std::optional<MediaType> media_type_from_string(std::string_view text) {
  for (const auto& [type, name] : json::Enum<MediaType>::names)
    if (name == text) return type;
  return std::nullopt;
}

std::optional<MediaType> media_type_from_kind(std::uint8_t kind) {
  // Must name the last enumerator: gltf_binary is 9, so 10 is refused before the cast.
  if (kind > static_cast<std::uint8_t>(MediaType::gltf_binary)) return std::nullopt;
  return static_cast<MediaType>(kind);
}

// Holds only while webp, png and jpeg stay the first three enumerators.
bool is_picture(MediaType type) { return type <= MediaType::jpeg; }

std::expected<std::string, AssetError> write_meta_json(const AssetMeta& meta) { return json::to_text(meta, true); }

void write_asset_info(const AssetMeta& meta, std::string& out) {
  json::Writer writer{out};
  json::write(writer, meta);
}

std::expected<std::string, AssetError> write_tile_manifest(const TileSet& tiles) {
  return json::to_text(tiles, true);
}

std::expected<AssetMeta, AssetError> read_meta_json(std::string_view text) {
  auto meta = json::read_text<AssetMeta>(text);
  if (!meta) return std::unexpected(asset_error::Json{meta.error().text()});
  return std::move(*meta);
}

std::expected<std::optional<std::string>, AssetError> read_whole_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    // Absence is an answer, not an error, so callers must test both the expected and the optional.
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(io_error(text.error()));
  }
  return std::move(*text);
}

std::expected<std::optional<AssetMeta>, AssetError> load_asset_meta(const AssetStore& store,
                                                                     const ContentHash& hash) {
  auto text = TRY(read_whole_file(store.meta_path(hash)));
  if (!text) return std::nullopt;
  return TRY(read_meta_json(*text));
}

}  // namespace kestu::assets
