/*
 * Takes the bytes of an uploaded file and stores them under their SHA-256, along with what is
 * derived from them. For a picture store_asset decodes one raster and passes it by reference
 * through build_tile_pyramid, which shrinks it level by level, and then makes the thumbnail from
 * whatever size is left. Tiles are written to a temporary folder that is renamed into place when
 * complete. The presence of manifest.json marks a finished pyramid, and the metadata record marks
 * a finished asset, which is why each is written after the things it vouches for.
 */
#include "assets/ingest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::assets {

namespace fs = std::filesystem;

namespace {

// Writes in place, so a failure can leave a partial file. That is acceptable for the temporary
// pyramid folder, which is renamed only after every write has succeeded.
std::expected<void, AssetError> write_plain_file(const fs::path& path, std::string_view bytes) {
  auto error = [] { return std::unexpected(io_error(std::error_code{errno, std::system_category()})); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error();
  if (auto written = platform::write_all(fd, bytes); !written) {
    ::close(fd);
    // Reports the error kept in the write result, so the close just before cannot replace it
    // through errno.
    return std::unexpected(io_error(written.error()));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return error();
  return {};
}

// Cuts the current raster into tiles, halves it and repeats until one tile covers it. A raster
// that already fits still gets level 0.
std::expected<void, AssetError> write_levels(const AssetStore& store, const fs::path& folder, TileSet& tiles,
                                             Raster& raster) {
  for (std::uint32_t level = 0;; ++level) {
    std::uint32_t w = raster.width, h = raster.height, size = store.tile_size;
    // Rounds up: with 2048-pixel tiles a width of 8193 gives 10240 / 2048 = 5 columns, the last of
    // them one pixel wide.
    std::uint32_t columns = (w + size - 1) / size, rows = (h + size - 1) / size;
    tiles.levels.push_back({level, w, h, columns, rows});
    fs::path level_folder = folder / std::to_string(level);
    std::error_code ec;
    fs::create_directories(level_folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t c = 0; c < columns; ++c) {
        std::uint32_t x0 = c * size, y0 = r * size;
        // Tiles in the last column and row are cut to what remains and not padded, which also
        // keeps the rectangle inside the raster as crop requires.
        Raster tile = crop(raster, x0, y0, std::min(w - x0, size), std::min(h - y0, size));
        std::string encoded = TRY(encode_lossless_webp(tile));
        TRY(write_plain_file(level_folder / fmt::format("{}_{}.webp", c, r), encoded));
      }
    if (columns == 1 && rows == 1) return {};
    // Overwrites the level just written, so at most one level and its half are in memory together.
    raster = halve(raster);
  }
}

}  // namespace

std::string clean_asset_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view trimmed = shared::trim_white_space(name);
  std::size_t i = 0;
  // Steps by whole scalars, so the cut never falls inside a multi-byte character: 255 two-byte
  // letters keep all 510 bytes.
  for (int count = 0; i < trimmed.size() && count < 255; ++count) shared::next_scalar(trimmed, i);
  return std::string(trimmed.substr(0, i));
}

// Callers must read the full-size dimensions before the call, as the raster is consumed level by
// level.
std::expected<TileSet, AssetError> build_tile_pyramid(const AssetStore& store, const ContentHash& hash,
                                                      Raster& raster) {
  TileSet tiles{raster.width, raster.height, store.tile_size, "webp", {}};
  fs::path temp = store.temp_path(hash);
  auto discard_temp = [&] {
    // A cleanup failure is ignored so that the caller receives the error that led to it.
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  };
  auto written = write_levels(store, temp, tiles, raster);
  if (!written) {
    discard_temp();
    return std::unexpected(written.error());
  }
  auto manifest = write_tile_manifest(tiles);
  if (!manifest) {
    discard_temp();
    return std::unexpected(manifest.error());
  }
  // Comes after all tiles, so a folder that holds a manifest holds the complete pyramid.
  if (auto ok = write_plain_file(temp / "manifest.json", *manifest); !ok) {
    discard_temp();
    return std::unexpected(ok.error());
  }

  // A finished pyramid of the same bytes is identical: keep it, so an ingest running beside
  // this one never loses the folder it is serving from. A folder without its manifest is the
  // remains of a failed ingest and is replaced whole.
  fs::path destination = store.tile_dir_path(hash);
  std::error_code ec;
  if (fs::exists(destination / "manifest.json", ec)) {
    discard_temp();
    return tiles;
  }
  if (fs::exists(destination, ec)) {
    fs::remove_all(destination, ec);
    if (ec) {
      discard_temp();
      return std::unexpected(io_error(ec));
    }
  }
  // The rename shows the whole folder in one step, so readers do not find a half-written pyramid
  // at the destination.
  fs::rename(temp, destination, ec);
  if (ec) {
    discard_temp();
    std::error_code ignored;
    // The rename also fails when another ingest of the same bytes has filled the destination since
    // the check. Its manifest shows that pyramid to be complete, so this call succeeds with it.
    if (!fs::exists(destination / "manifest.json", ignored)) return std::unexpected(io_error(ec));
  }
  return tiles;
}

// The checks run from cheap to costly: length, known hash, type, header size, then decoding. If a
// step fails, no record is written, and the next attempt goes through the whole sequence again.
std::expected<AssetMeta, AssetError> store_asset(const AssetStore& store, std::string_view bytes,
                                                 std::string_view name) {
  if (bytes.size() > store.max_bytes) return std::unexpected(asset_error::TooLarge{bytes.size(), store.max_bytes});
  ContentHash hash = sha256_of(bytes);

  auto object = store.object_path(hash);
  auto object_complete = [&] {
    std::error_code ec;
    auto size = fs::file_size(object, ec);
    // Compares only the length and does not hash the file again. A missing file sets ec and counts
    // as incomplete.
    return !ec && size == bytes.size();
  };
  auto write_object = [&]() -> std::expected<void, AssetError> {
    std::error_code ec;
    fs::create_directories(object.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    return store.write_atomically(object, bytes);
  };
  // Known content keeps its record and its first name. An answer must never name an asset
  // the file route cannot serve, so an object lost or cut short since is written again from
  // these bytes, which are the same content.
  if (auto known = TRY(load_asset_meta(store, hash)); known && known->size == bytes.size()) {
    if (!object_complete()) TRY(write_object());
    return std::move(*known);
  }

  auto type = media_type_from_kind(sniff_kind(bytes));
  if (!type) return std::unexpected(asset_error::UnsupportedType{});

  AssetMeta meta;
  meta.hash = hash;
  meta.mime = *type;
  meta.size = bytes.size();
  meta.original_name = clean_asset_name(name);

  if (is_picture(*type)) {
    Dimensions size = TRY(read_image_header(*type, bytes));
    // Tested on the header's numbers, before decode_image spends memory and time on the pixels.
    if (size.width > store.max_side || size.height > store.max_side)
      return std::unexpected(asset_error::ImageTooLarge{size.width, size.height, store.max_side});
    meta.width = size.width;
    meta.height = size.height;
    Raster raster = TRY(decode_image(*type, bytes, store.max_alloc));
    if (std::max(raster.width, raster.height) > store.tile_threshold)
      meta.tiles = TRY(build_tile_pyramid(store, hash, raster));
    // After a pyramid the raster is its last level, so a 10000x9000 picture reaches this point as
    // 1250x1125 and becomes 256x230 for a bound of 256. One that already fits is encoded at its
    // own size and never enlarged.
    if (std::max(raster.width, raster.height) > store.thumb_size) {
      Dimensions fitted = fitted_size(raster.width, raster.height, store.thumb_size);
      raster = resize_triangle(raster, fitted.width, fitted.height);
    }
    std::string thumbnail = TRY(encode_lossless_webp(raster));
    TRY(store.write_atomically(store.thumb_path(hash), thumbnail));
    meta.thumbnail = "thumbs/" + hash_hex(hash) + ".webp";
  } else if (*type == MediaType::webm) {
    // Missing dimensions are not an error: the video is stored with width and height unset.
    if (auto size = webm_dimensions(bytes)) {
      meta.width = size->width;
      meta.height = size->height;
    }
  }

  // The object goes in before the record, so a record is not written for bytes that failed to
  // reach the disk.
  if (!object_complete()) TRY(write_object());
  std::string text = TRY(write_meta_json(meta));
  TRY(store.write_atomically(store.meta_path(hash), text));
  return meta;
}

}  // namespace kestu::assets
