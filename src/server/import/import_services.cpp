/*
 * Adapts the asset store and the accounts to the interfaces a Foundry conversion calls, and adds
 * tile data to documents. The sink turns stored bytes into an "asset:" reference; attach_tile_info
 * reads that form back into a hash, loads the asset's metadata and copies its tile set into the
 * document. Both sides must therefore agree on the format of the reference.
 */
#include "server/import/import_services.hpp"

#include <array>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "assets/svg.hpp"
#include "html/tag_scanner.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

json::Value tile_info(const assets::TileSet& tiles) {
  json::Value levels = json::Value::array();
  for (const auto& level : tiles.levels)
    levels.push_back(json::Value{{"columns", level.columns},
                                 {"height", level.height},
                                 {"level", level.level},
                                 {"rows", level.rows},
                                 {"width", level.width}});
  return json::Value{{"format", tiles.format},   {"height", tiles.height}, {"levels", std::move(levels)},
                     {"tile_size", tiles.tile_size}, {"width", tiles.width}};
}

}  // namespace

std::string asset_reference(const assets::ContentHash& hash, assets::MediaType type) {
  std::string out = "asset:";
  out += assets::hash_hex(hash);
  out += '.';
  out += assets::media_extension(type);
  return out;
}

// The result is sorted three ways: stored, with its reference; unsupported, when the store does
// not take the type or an SVG does not render; failed, with a described error, for everything
// else.
foundry::AssetOutcome ServerAssetSink::store(std::span<const std::byte> bytes, std::string_view name) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The store takes no vector formats: an SVG picture is kept as its PNG rendering, under the
  // same name with ".png" in place of its four last characters.
  std::optional<std::string> rendering;
  // text and name become views into rendering and renamed, so both strings are declared out here
  // to outlive the store call.
  std::string renamed;
  if (html::ascii_lowercase(name).ends_with(".svg")) {
    rendering = assets::render_svg_png(text, svg_rendering_size);
    if (!rendering) return foundry::AssetUnsupported{};
    text = *rendering;
    renamed = std::string(name.substr(0, name.size() - 4)) + ".png";
    name = renamed;
  }
  auto stored = assets::store_asset(store_, text, name);
  if (stored) return foundry::AssetStored{asset_reference(stored->hash, stored->mime)};
  if (std::holds_alternative<assets::asset_error::UnsupportedType>(stored.error())) return foundry::AssetUnsupported{};
  return foundry::AssetFailed{assets::describe_asset_error(stored.error())};
}

std::optional<std::string> ServerAssetSink::refuse_size(std::uint64_t size) const {
  // A file of exactly max_bytes is accepted.
  if (size <= store_.max_bytes) return std::nullopt;
  return assets::describe_asset_error(assets::asset_error::TooLarge{size, store_.max_bytes});
}

std::optional<std::string> ServerUserLookup::find(std::string_view name) {
  auto held = state.db.hold();
  auto found = user_by_name(held.connection, name);
  // A failed query and an unknown name both come back as no account.
  if (!found || !*found) return std::nullopt;
  return (*found)->id;
}

void attach_tile_info(const assets::AssetStore& store, std::vector<shared::Document>& documents) {
  constexpr std::array<std::string_view, 2> keys{"background", "foreground"};
  for (auto& doc : documents) {
    if (doc.kind != shared::DocKind::scene && doc.kind != shared::DocKind::level) continue;
    if (!doc.data.is_object()) continue;
    for (std::string_view key : keys) {
      auto member = doc.data.find(key);
      if (member == doc.data.end() || !member->is_string()) continue;
      const std::string& reference = member->get_ref<const std::string&>();
      if (reference.size() < 6 || !reference.starts_with("asset:")) continue;
      std::string_view rest = std::string_view(reference).substr(6);
      // Without a '.' find gives npos and the whole rest is parsed as the hash, so a reference
      // with no extension works too.
      auto hash = assets::parse_content_hash(rest.substr(0, rest.find('.')));
      if (!hash) continue;
      auto meta = assets::load_asset_meta(store, *hash);
      if (!meta || !*meta || !(*meta)->tiles) continue;
      // For "background" this sets "background_tiles", replacing a value already there.
      doc.data[std::string(key) + "_tiles"] = tile_info(*(*meta)->tiles);
    }
  }
}

}  // namespace kestu::server
