#pragma once
// Storing a file: size, hash, known content, type, name, picture limits, tile pyramid,
// thumbnail, object and, last of all, the metadata. Blocking; runs on the blocking pool.

#include <string>
#include <string_view>

#include "assets/image.hpp"
#include "assets/meta.hpp"
#include "assets/store.hpp"

namespace kestu::assets {

// The part after the last slash or backslash, trimmed of Unicode white space, at most 255
// characters.
std::string clean_asset_name(std::string_view name);

std::expected<AssetMeta, AssetError> store_asset(const AssetStore& store, std::string_view bytes,
                                                 std::string_view name);

// The pyramid of a raster, written under tiles/<hash>/; `raster` becomes the last level.
std::expected<TileSet, AssetError> build_tile_pyramid(const AssetStore& store, const ContentHash& hash,
                                                      Raster& raster);

}  // namespace kestu::assets
