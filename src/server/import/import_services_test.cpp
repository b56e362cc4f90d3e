// What the server lends a Foundry conversion: the asset sink, the account lookup and the tile
// pyramids of stored pictures, over a real application state and asset store.
#include "server/import/import_services.hpp"

#include <gtest/gtest.h>

#include "assets/ingest.hpp"
#include "assets/svg.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/import/import_api.hpp"

namespace kestu::server {
namespace {

// The drawing is a single filled rectangle; side sets only its nominal width and height.
std::string square_svg(int side) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + std::to_string(side) + R"(" height=")" +
         std::to_string(side) + R"("><rect width="100%" height="100%" fill="#c33"/></svg>)";
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

using ImportServices = testing::AccountsFixture;

// The upper-case extension shows that the check ignores case, and the stored name still has its
// last four characters replaced: "Map.SVG" becomes "Map.png".
TEST_F(ImportServices, SvgPicturesAreStoredAsTheirPngRendering) {
  ServerAssetSink sink{state->assets};
  const std::string svg = square_svg(40);
  auto outcome = sink.store(bytes_of(svg), "Map.SVG");
  ASSERT_TRUE(std::holds_alternative<foundry::AssetStored>(outcome));
  const std::string& reference = std::get<foundry::AssetStored>(outcome).reference;
  ASSERT_TRUE(reference.starts_with("asset:") && reference.ends_with(".png")) << reference;

  // Skips the 6 characters of "asset:" and takes the 64 hex digits of the hash, leaving out
  // ".png".
  auto hash = assets::parse_content_hash(std::string_view(reference).substr(6, 64));
  ASSERT_TRUE(hash);
  auto meta = assets::load_asset_meta(state->assets, *hash);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->original_name, "Map.png");
  EXPECT_EQ((*meta)->mime, assets::MediaType::png);
  EXPECT_EQ((*meta)->width, 512u);  // the longer side, whatever the drawing's own size
  // The same picture again is the same asset.
  auto again = sink.store(bytes_of(svg), "copy.svg");
  ASSERT_TRUE(std::holds_alternative<foundry::AssetStored>(again));
  EXPECT_EQ(std::get<foundry::AssetStored>(again).reference, reference);
}

TEST_F(ImportServices, WhatTheStoreCannotTake) {
  ServerAssetSink sink{state->assets};
  // An unfinished tag does not render, so the sink answers before the store is called.
  EXPECT_TRUE(std::holds_alternative<foundry::AssetUnsupported>(sink.store(bytes_of("<svg"), "broken.svg")));
  // This one gets past the sink's check of the name and is turned down by the store itself, for
  // its type.
  EXPECT_TRUE(std::holds_alternative<foundry::AssetUnsupported>(sink.store(bytes_of("just words\n"), "notes.txt")));
  // A text that merely ends in ".svg" is not taken for a picture by its name alone.
  EXPECT_TRUE(std::holds_alternative<foundry::AssetUnsupported>(sink.store(bytes_of("just words"), "a.svg")));

  // A copy with a lower limit, so that the fixture's store keeps its own. The sink holds a
  // reference, so small must outlive small_sink.
  assets::AssetStore small = state->assets;
  small.max_bytes = 100;
  ServerAssetSink small_sink{small};
  const std::string png = *assets::render_svg_png(square_svg(8), 64);
  // Guards the setup: a PNG of 100 bytes or fewer would fit the limit and could not show a
  // refusal.
  ASSERT_GT(png.size(), 100u);
  auto refused = small_sink.store(bytes_of(png), "big.png");
  ASSERT_TRUE(std::holds_alternative<foundry::AssetFailed>(refused));
  EXPECT_EQ(std::get<foundry::AssetFailed>(refused).error,
            assets::describe_asset_error(assets::asset_error::TooLarge{png.size(), 100}));
  // The limit is inclusive: 101 bytes are refused, in the same wording store uses, and 100 pass.
  EXPECT_EQ(small_sink.refuse_size(101), assets::describe_asset_error(assets::asset_error::TooLarge{101, 100}));
  EXPECT_FALSE(small_sink.refuse_size(100));
}

TEST_F(ImportServices, TilePyramidsReachScenesAndLevels) {
  // With these limits a picture of 64 pixels gets a tile pyramid, and one of 20, below the
  // threshold of 32, gets none.
  assets::AssetStore tiled = state->assets;
  tiled.tile_threshold = 32;
  tiled.tile_size = 16;
  auto big = assets::store_asset(tiled, *assets::render_svg_png(square_svg(4), 64), "big.png");
  auto small = assets::store_asset(tiled, *assets::render_svg_png(square_svg(4), 20), "small.png");
  ASSERT_TRUE(big && small);
  ASSERT_TRUE(big->tiles);
  ASSERT_FALSE(small->tiles);
  const std::string with_tiles = asset_reference(big->hash, big->mime);
  const std::string without = asset_reference(small->hash, small->mime);
  // A well-formed hash under which this test stores nothing.
  const std::string unknown = "asset:" + std::string(64, 'a') + ".webp";

  auto doc = [](shared::DocKind kind, json::Value data) {
    return shared::Document{"Doc0000000000001", kind, std::nullopt, std::nullopt, std::move(data), {}, 0};
  };
  // In order: an old tiles value to replace, beside a picture without tiles; a reference cut
  // before its extension, which still resolves; an unknown asset and a hash lacking the "asset:"
  // prefix; a kind that gets no tiles; data that is a string instead of an object.
  std::vector<shared::Document> documents{
      doc(shared::DocKind::scene, {{"background", with_tiles}, {"background_tiles", "old"}, {"foreground", without}}),
      doc(shared::DocKind::level, {{"foreground", with_tiles.substr(0, with_tiles.find('.'))}}),
      doc(shared::DocKind::scene, {{"background", unknown}, {"foreground", with_tiles.substr(6)}}),
      doc(shared::DocKind::actor, {{"background", with_tiles}}),
      doc(shared::DocKind::scene, json::Value(with_tiles)),
  };
  attach_tile_info(tiled, documents);

  const assets::TileSet& tiles = *big->tiles;
  json::Value levels = json::Value::array();
  for (const auto& level : tiles.levels)
    levels.push_back({{"columns", level.columns},
                      {"height", level.height},
                      {"level", level.level},
                      {"rows", level.rows},
                      {"width", level.width}});
  const json::Value expected = {{"format", tiles.format},         {"height", 64}, {"levels", levels},
                                {"tile_size", 16},                {"width", 64}};
  EXPECT_EQ(json::write(documents[0].data["background_tiles"]), json::write(expected));
  EXPECT_FALSE(documents[0].data.contains("foreground_tiles"));
  EXPECT_EQ(json::write(documents[1].data["foreground_tiles"]), json::write(expected));
  // Still the two members it started with: neither picture added a tiles member.
  EXPECT_EQ(documents[2].data.size(), 2u);
  EXPECT_EQ(documents[3].data.size(), 1u);
  EXPECT_TRUE(documents[4].data.is_string());
}

TEST_F(ImportServices, FoundryUsersFindAccountsByName) {
  const std::string ann = add_user("Ann");
  ServerUserLookup lookup{*state};
  EXPECT_EQ(lookup.find("Ann"), ann);
  EXPECT_EQ(lookup.find("ANN"), ann);
  EXPECT_EQ(lookup.find("aNn"), ann);
  // The whole name has to match: a longer one that begins with "Ann" finds nothing.
  EXPECT_FALSE(lookup.find("Anne"));
  EXPECT_FALSE(lookup.find(""));
}

TEST(WorldSummariesText, EachFoundWorldWithEveryMemberInOrder) {
  EXPECT_EQ(world_summaries_text({}), "[]");
  // The second world has empty members, which are written as empty strings rather than left out.
  EXPECT_EQ(world_summaries_text({foundry::WorldSummary{"/w/a", "a", "A", "dnd5e", "3.1", "12"},
                                   foundry::WorldSummary{"/w/b", "b", "", "", "", ""}}),
            R"([{"path":"/w/a","id":"a","title":"A","system":"dnd5e","system_version":"3.1","core_version":"12"},)"
            R"({"path":"/w/b","id":"b","title":"","system":"","system_version":"","core_version":""}])");
}

}  // namespace
}  // namespace kestu::server
