#pragma once
// What the server lends a Foundry conversion: its asset store as the sink of referenced files,
// its accounts as the lookup of Foundry user names, and the tile pyramids of stored pictures
// for converted scenes and levels.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/meta.hpp"
#include "assets/store.hpp"
#include "foundry/converter.hpp"
#include "foundry/world.hpp"

namespace kestu::server {

struct AppState;

// "asset:" + hash + "." + the extension of the stored type.
std::string asset_reference(const assets::ContentHash& hash, assets::MediaType type);

// The longer side, in pixels, of the PNG an imported SVG picture is stored as.
inline constexpr std::uint32_t svg_rendering_size = 512;

struct ServerAssetSink : foundry::AssetSink {
  explicit ServerAssetSink(const assets::AssetStore& store) : store_(store) {}
  foundry::AssetOutcome store(std::span<const std::byte> bytes, std::string_view name) override;
  std::optional<std::string> refuse_size(std::uint64_t size) const override;
  const assets::AssetStore& store_;
};

// Finds an account by name (ASCII letters match in either case). Takes the server database
// for each call: only for a caller that holds no other lock, off the runtime.
struct ServerUserLookup : foundry::UserLookup {
  explicit ServerUserLookup(AppState& state) : state(state) {}
  std::optional<std::string> find(std::string_view name) override;
  AppState& state;
};

// Sets `background_tiles` and `foreground_tiles` of scenes and levels whose picture is a stored
// asset with a tile pyramid.
void attach_tile_info(const assets::AssetStore& store, std::vector<shared::Document>& documents);

}  // namespace kestu::server
