/*
 * Checks the JSON forms of the asset records, the reader's refusals and the media type tables. A
 * sample picture with two tile levels is written in both the pretty and the compact form and must
 * read back equal. Exact strings pin the member order and spacing, so a reordered description in
 * meta_json.hpp fails here. The refusal cases compare only a fragment of each message, along with
 * its common prefix and position.
 */
#include "assets/meta.hpp"
#include "assets/meta_json.hpp"

#include <gtest/gtest.h>

namespace kestu::assets {
namespace {

// 2 + 62 characters make the 64 hex digits of a full hash, so the unchecked dereferences of
// parse_content_hash below hold.
const std::string hex = "ab" + std::string(62, '0');

AssetMeta tiled_picture() {
  AssetMeta meta;
  meta.hash = *parse_content_hash(hex);
  meta.mime = MediaType::png;
  meta.size = 123;
  // The quotes in the name make the writer escape and the reader unescape.
  meta.original_name = "cave \"big\".png";
  meta.width = 10000;
  meta.height = 9000;
  meta.thumbnail = "thumbs/" + hex + ".webp";
  // Tile counts round up: 10000 / 2048 is 4.9 and 9000 / 2048 is 4.4, giving 5 by 5; the halved
  // level of 5000 by 4500 gives 3 by 3.
  meta.tiles = TileSet{10000, 9000, 2048, "webp", {{0, 10000, 9000, 5, 5}, {1, 5000, 4500, 3, 3}}};
  return meta;
}

TEST(AssetMeta, PrettyFormKeepsEveryMemberInOrder) {
  // Leaves the four optional members unset, to show that they are written as null rather than left
  // out.
  AssetMeta audio;
  audio.hash = *parse_content_hash(hex);
  audio.mime = MediaType::mp3;
  audio.size = 7;
  audio.original_name = "song.mp3";
  EXPECT_EQ(*write_meta_json(audio), "{\n  \"hash\": \"" + hex +
                                         "\",\n  \"mime\": \"audio/mpeg\",\n  \"size\": 7,\n"
                                         "  \"original_name\": \"song.mp3\",\n  \"width\": null,\n"
                                         "  \"height\": null,\n  \"thumbnail\": null,\n  \"tiles\": null\n}");

  std::string pretty = *write_meta_json(tiled_picture());
  EXPECT_NE(pretty.find("  \"tiles\": {\n    \"width\": 10000,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("    \"levels\": [\n      {\n        \"level\": 0,\n"), std::string::npos) << pretty;
  // The text ends at the record's closing brace, with no line break after it.
  EXPECT_TRUE(pretty.ends_with("\n    ]\n  }\n}")) << pretty;
}

TEST(AssetMeta, CompactFormAndRoundTrip) {
  AssetMeta meta = tiled_picture();
  std::string info;
  write_asset_info(meta, info);
  EXPECT_EQ(info, "{\"hash\":\"" + hex +
                      "\",\"mime\":\"image/png\",\"size\":123,\"original_name\":\"cave \\\"big\\\".png\","
                      "\"width\":10000,\"height\":9000,\"thumbnail\":\"thumbs/" + hex +
                      ".webp\",\"tiles\":{\"width\":10000,\"height\":9000,\"tile_size\":2048,\"format\":\"webp\","
                      "\"levels\":[{\"level\":0,\"width\":10000,\"height\":9000,\"columns\":5,\"rows\":5},"
                      "{\"level\":1,\"width\":5000,\"height\":4500,\"columns\":3,\"rows\":3}]}}");
  // Both forms must read back to the same value, so whitespace carries no meaning.
  EXPECT_EQ(*read_meta_json(info), meta);
  EXPECT_EQ(*read_meta_json(*write_meta_json(meta)), meta);
  EXPECT_EQ(*json::read_text<TileSet>(*write_tile_manifest(*meta.tiles)), *meta.tiles);
}

TEST(AssetMeta, ReaderRules) {
  // Holds the four required members but no closing brace, so that a case can append members before
  // closing the object.
  const std::string head = "{\"hash\":\"" + hex + "\",\"mime\":\"image/png\",\"size\":1,\"original_name\":\"a\"";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Where several members are missing, the first in the record's order is named: with only `mime`
  // given, `hash` is reported. A bad value is reported ahead of members still missing, as
  // `{"hash":5}` shows. An enum may also come as an object with one null member, and a record as
  // an array, which must then have the full length. The width 4294967296 is one more than 32 bits
  // can hold.
  const Case cases[] = {
      {head + "}", ""},
      {head + ",\"extra\":[1,{\"x\":2}],\"tiles\":null}", ""},
      {"{\"mime\":{\"image/png\":null},\"hash\":\"" + hex + "\",\"size\":1,\"original_name\":\"a\"}", ""},
      {"[\"" + hex + "\",\"image/png\",1,\"a\",null,null,null,null]", ""},
      {head + ",\"width\":null,\"width\":3}", "duplicate field `width`"},
      {"{\"hash\":\"" + hex + "\",\"size\":1}", "missing field `mime`"},
      {"{\"mime\":\"image/png\"}", "missing field `hash`"},
      {"{\"hash\":\"" + std::string(64, 'A') + "\"}", "invalid content hash " + std::string(64, 'A')},
      {"{\"hash\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"mime\":\"image/gif\"}",
       "unknown variant `image/gif`, expected one of `image/webp`, `image/png`, `image/jpeg`, `video/webm`, "
       "`video/mp4`, `audio/ogg`, `audio/mpeg`, `audio/wav`, `audio/flac`, `model/gltf-binary`"},
      {head + ",\"width\":1.0}", "expected u32"},
      {head + ",\"width\":-1}", "expected u32"},
      {head + ",\"width\":4294967296}", "u32"},
      {head + ",\"tiles\":{\"width\":1,\"height\":1,\"tile_size\":2048,\"format\":\"webp\"}}",
       "missing field `levels`"},
      {head + ",\"tiles\":{\"width\":1,\"height\":1,\"tile_size\":2048,\"format\":\"webp\",\"levels\":[{\"level\":0,"
              "\"width\":1,\"height\":1,\"columns\":-1,\"rows\":1}]}}",
       "u32"},
      {head + ",\"tiles\":[1,2]}", "invalid length 2, expected struct TileSet with 5 elements"},
      {head + ",\"tiles\":5}", "expected struct TileSet"},
      {"7", "invalid type: integer `7`, expected struct AssetMeta"},
      {head + "} x", "trailing characters"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto meta = read_meta_json(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a record that was read.
      EXPECT_TRUE(meta) << c.text << " -> " << describe_asset_error(meta.error());
      continue;
    }
    // ASSERT rather than EXPECT, as the lines below call error(), which needs a failed result.
    ASSERT_FALSE(meta) << c.text;
    ASSERT_TRUE(std::holds_alternative<asset_error::Json>(meta.error()));
    std::string message = describe_asset_error(meta.error());
    EXPECT_TRUE(message.starts_with("metadata (de)serialisation failed: ")) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << c.text << " -> " << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(MediaType, WireStringsInIndexOrder) {
  const char* strings[] = {"image/webp", "image/png",  "image/jpeg", "video/webm", "video/mp4",
                           "audio/ogg",  "audio/mpeg", "audio/wav",  "audio/flac", "model/gltf-binary"};
  // Ten is the number of media types; a new one needs a new string above and a higher bound here
  // and in the check of index 10 below.
  for (std::uint8_t i = 0; i < 10; ++i) {
    auto type = media_type_from_kind(i);
    ASSERT_TRUE(type);
    EXPECT_EQ(media_type_string(*type), strings[i]);
    EXPECT_EQ(media_type_from_string(strings[i]), type);
  }
  EXPECT_FALSE(media_type_from_kind(10));
  // The match is exact: neither letter case nor parameters after a semicolon are normalised.
  EXPECT_FALSE(media_type_from_string("IMAGE/PNG"));
  EXPECT_FALSE(media_type_from_string("image/png; q=1"));
}

}  // namespace
}  // namespace kestu::assets
