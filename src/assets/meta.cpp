#include "assets/meta.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "assets/meta_json.hpp"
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
  return json::Enum<MediaType>::names[static_cast<std::size_t>(type)].second;
}

std::optional<MediaType> media_type_from_string(std::string_view text) {
  for (const auto& [type, name] : json::Enum<MediaType>::names)
    if (name == text) return type;
  return std::nullopt;
}

std::optional<MediaType> media_type_from_kind(std::uint8_t kind) {
  if (kind > static_cast<std::uint8_t>(MediaType::gltf_binary)) return std::nullopt;
  return static_cast<MediaType>(kind);
}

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
  auto system_error = [] { return io_error(std::error_code{errno, std::system_category()}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(system_error());
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      AssetError error = system_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::expected<std::optional<AssetMeta>, AssetError> load_asset_meta(const AssetStore& store,
                                                                     const ContentHash& hash) {
  auto text = TRY(read_whole_file(store.meta_path(hash)));
  if (!text) return std::nullopt;
  return TRY(read_meta_json(*text));
}

}  // namespace kestu::assets
