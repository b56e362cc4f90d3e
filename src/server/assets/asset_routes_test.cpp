// The asset routes on a real application state in a temporary folder: gates, uploads into the
// real store and the file answers the HTTP layer then streams.
#include "server/assets/asset_routes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "assets/store.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/file_body_test_support.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// A 2x1 RGB PNG put together from its chunks (zlib for the pixel data).
std::string tiny_png() {
  // PNG stores its integers with the most significant byte first.
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  // The length counts the data alone, while the checksum covers the type and the data but not the
  // length.
  auto chunk = [&](std::string type, std::string data) {
    std::string body = type + data;
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(std::uint32_t(data.size())) + body + be32(crc);
  };
  // The explicit length is needed because the text contains zero bytes: 1 filter byte plus 2
  // pixels of 3 bytes make 7.
  std::string raw("\0\xFF\x00\x00\x00\xFF\x00", 7);  // filter byte, then red and green
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           uLong(raw.size()));
  // The buffer was sized for the worst case; compress has set packed_size to the bytes really
  // written.
  packed.resize(packed_size);
  // The lengths 8 and 5 are spelled out so that zero bytes inside the literals do not end them
  // early.
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", be32(2) + be32(1) + std::string("\x08\x02\0\0\0", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// One world with a user for each role that the gates tell apart: its GM, a player and an assistant
// GM.
struct AssetRoutes : testing::AccountsFixture {
  std::string gm, player, assistant;
  std::string world;

  void SetUp() override {
    AccountsFixture::SetUp();
    gm = add_user("Gamemaster");
    player = add_user("Player");
    assistant = add_user("Helper");
    world = add_world(gm);
    set_role(world, player, Role::player);
    set_role(world, assistant, Role::assistant_gm);
  }

  // Sends one request through a fresh router holding the real route table, so gates, query reading
  // and handlers all take part. The body is offered as a source and not as ready text, and
  // body_read, when given, turns true once something reads it. That lets a test prove that a
  // refusal came first.
  http::Response call(std::string_view user, std::string method, std::string target,
                      std::optional<std::string> body = std::nullopt, bool* body_read = nullptr,
                      std::optional<std::string> range = std::nullopt) {
    http::Request request = signed_in(user, std::move(method));
    testing::set_target(request, std::move(target));
    if (range) request.headers.add("Range", *range);
    if (body) {
      // The lambda is a coroutine that uses its own captures; they stay valid because request
      // keeps the lambda alive until run returns.
      request.body_source = [body, body_read](std::optional<std::uint64_t>)
          -> boost::asio::awaitable<std::expected<std::string, http::BodyReadError>> {
        if (body_read) *body_read = true;
        co_return *body;
      };
    }
    http::Router router;
    add_routes(router, asset_routes());
    return testing::run(http::dispatch(router, state, request));
  }
};

TEST_F(AssetRoutes, UploadListAndServeThroughTheStore) {
  std::string png = tiny_png();
  auto stored = call(gm, "POST", "/api/assets?name=maps%2Fred+green.png", png);
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::string hash = assets::hash_hex(assets::sha256_of(png));
  // The query decodes to "maps/red green.png", and the record keeps just the part after the slash.
  EXPECT_EQ(stored.body, "{\"hash\":\"" + hash +
                             "\",\"mime\":\"image/png\",\"size\":" + std::to_string(png.size()) +
                             ",\"original_name\":\"red green.png\",\"width\":2,\"height\":1,\"thumbnail\":\"thumbs/" +
                             hash + ".webp\",\"tiles\":null}");

  // The same bytes again keep their first name; the assistant GM may upload too.
  auto again = call(assistant, "POST", "/api/assets?name=other.png", png);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, stored.body);

  // The text is no playable sound; the upload is accepted as Ogg all the same, which gives the
  // list a second record.
  auto ogg = call(gm, "POST", "/api/assets?name=a.ogg", std::string("OggS-later"));
  ASSERT_EQ(ogg.status, 200) << ogg.body;
  auto list = call(assistant, "GET", "/api/assets");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with("[{\"hash\":\"")) << list.body;
  EXPECT_NE(list.body.find(hash), std::string::npos);
  // The opening [{"hash":" is 10 characters, the hash 64, and the closing quote with its comma 2,
  // so the first record's type starts at 76.
  EXPECT_EQ(list.body.find("\"mime\":\"audio/ogg\""), 10u + 64 + 2) << "the newer asset comes first: " << list.body;

  // The stored bytes, with their own type whatever the extension asked for.
  for (std::string target : {"/assets/" + hash, "/assets/" + hash + ".webp", "/assets/" + hash + ".tar.gz"}) {
    auto file = call(player, "GET", target);
    ASSERT_EQ(file.status, 200) << target << " " << file.body;
    EXPECT_EQ(file.headers.get("content-type"), "image/png");
    EXPECT_EQ(file.headers.get("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(file.headers.get("accept-ranges"), "bytes");
    EXPECT_EQ(file.headers.get("x-content-type-options"), "nosniff");
    ASSERT_TRUE(file.file);
    EXPECT_EQ(file.file->length, png.size());
    EXPECT_TRUE(http::testing::holds_file(*file.file, state->assets.object_path(assets::sha256_of(png))));
  }
  // The range ends are inclusive, hence a length of 10 from offset 0.
  auto part = call(player, "GET", "/assets/" + hash + ".png", std::nullopt, nullptr, "bytes=0-9");
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.get("content-range"), fmt::format("bytes 0-9/{}", png.size()));
  EXPECT_EQ(part.file->offset, 0u);
  EXPECT_EQ(part.file->length, 10u);
  EXPECT_EQ(part.headers.get("x-content-type-options"), "nosniff");
  // The picture is far smaller than 5000 bytes, so the range starts past its end.
  auto beyond = call(player, "GET", "/assets/" + hash, std::nullopt, nullptr, "bytes=5000-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.get("content-range"), fmt::format("bytes */{}", png.size()));
  // The two bytes after the 9 are not ASCII. The range is dropped as a whole and the full file
  // comes back with 200, not an error.
  auto odd_range = call(player, "GET", "/assets/" + hash, std::nullopt, nullptr, "bytes=0-9\xC3\xA9");
  EXPECT_EQ(odd_range.status, 200);

  // Thumbnails: whole files, no byte ranges.
  for (std::string name : {hash + ".webp", hash, hash + ".webp.webp"}) {
    // A range is sent on purpose: the answer must still be 200 and must not offer ranges.
    auto thumb = call(player, "GET", "/assets/thumbs/" + name, std::nullopt, nullptr, "bytes=0-9");
    ASSERT_EQ(thumb.status, 200) << name;
    EXPECT_EQ(thumb.headers.get("content-type"), "image/webp");
    EXPECT_FALSE(thumb.headers.has("accept-ranges"));
    EXPECT_EQ(thumb.headers.get("x-content-type-options"), "nosniff");
    EXPECT_TRUE(http::testing::holds_file(*thumb.file, state->assets.thumb_path(assets::sha256_of(png))));
  }

  // A hash is recognised in lower case only, so the same digits in capitals must not find the
  // asset.
  std::string upper = hash;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The targets fail for different reasons: an extension that is not removed, a folder name in the
  // wrong case, extra empty segments, a tile that was never made, a missing or second underscore,
  // a sign that is not allowed, and 4294967296, which is one more than 32 bits can hold.
  for (std::string target : {"/assets/" + upper + ".webp", "/assets/thumbs/" + hash + ".png",
                             "/assets/Thumbs/" + hash + ".webp", "/assets/thumbs//" + hash + ".webp",
                             "/assets/thumbs/" + hash + ".webp/", "/assets/tiles/" + hash + "/0/0_0.webp",
                             "/assets/tiles/" + hash + "/0/3-12.webp", "/assets/tiles/" + hash + "/0/3_12_1.webp",
                             "/assets/tiles/" + hash + "/-1/0_0.webp", "/assets/tiles/" + hash + "/4294967296/0_0",
                             "/assets/" + std::string(64, '0')}) {
    auto missing = call(player, "GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, R"({"error":"no such asset"})") << target;
  }
}

TEST_F(AssetRoutes, TilesAreFoundByTheirNumbers) {
  // Any text will do here, since the hash merely names the folder. Tiles are served straight from
  // their path, so the test writes no record.
  assets::ContentHash hash = assets::sha256_of("tiles");
  fs::create_directories(state->assets.tile_path(hash, 0, 3, 12).parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // first request.
  std::ofstream(state->assets.tile_path(hash, 0, 3, 12)) << "tile";
  std::string h = assets::hash_hex(hash);
  // Numbers are compared by value: "00", "+0" and "0" are all level 0, "03" is column 3 and "012"
  // is row 12.
  for (std::string target : {"/assets/tiles/" + h + "/0/3_12.webp", "/assets/tiles/" + h + "/00/03_012",
                             "/assets/tiles/" + h + "/+0/+3_12.webp.webp"}) {
    auto tile = call(player, "GET", target);
    ASSERT_EQ(tile.status, 200) << target;
    EXPECT_TRUE(http::testing::holds_file(*tile.file, state->assets.tile_path(hash, 0, 3, 12)));
    EXPECT_EQ(tile.file->length, 4u);
  }
}

TEST_F(AssetRoutes, RefusalsComeBeforeTheBodyIsRead) {
  // Shared by the next two uploads. It must still be false after both, since the first stops at
  // the role and the second at the query.
  bool read = false;
  auto refused = call(player, "POST", "/api/assets?name=x.png", tiny_png(), &read);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"only the GM can upload"})");
  EXPECT_FALSE(read);

  auto nameless = call(gm, "POST", "/api/assets", std::string(), &read);
  EXPECT_EQ(nameless.status, 400);
  EXPECT_NE(nameless.body.find("missing field `name`"), std::string::npos) << nameless.body;
  EXPECT_FALSE(read);
  // A repeated name is refused as well, not settled by taking the first or the last.
  EXPECT_EQ(call(gm, "POST", "/api/assets?name=a&name=b", std::string()).status, 400);

  auto list = call(player, "GET", "/api/assets");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body, R"({"error":"GM only"})");
  // Neither refused upload has left a record in the store.
  EXPECT_TRUE(fs::is_empty(state->assets.root / "meta"));

  // This request passes the gate and the query, so the refusal comes from the store after the body
  // was read.
  auto svg = call(gm, "POST", "/api/assets?name=x.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"));
  EXPECT_EQ(svg.status, 422);
  EXPECT_EQ(svg.body,
            R"x({"error":"unsupported asset type (accepted: WebP, PNG, JPEG, WebM, MP4, Ogg, MP3, WAV, FLAC)"})x");
  EXPECT_EQ(call(gm, "GET", "/api/assets").body, "[]");
}

// Separates two failures of one URL: a good record whose bytes are missing is 404, and a record
// that cannot be parsed is 500.
TEST_F(AssetRoutes, BrokenRecordsAndMissingObjects) {
  assets::ContentHash hash = assets::sha256_of("gone");
  std::string h = assets::hash_hex(hash);
  // Only the record is written. Loading it succeeds, and the 404 comes from opening the object
  // file.
  std::ofstream(state->assets.meta_path(hash)) << "{\"hash\":\"" << h
                                               << "\",\"mime\":\"audio/ogg\",\"size\":4,\"original_name\":\"g\"}";
  auto missing = call(player, "GET", "/assets/" + h);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such asset"})");

  // Opening the stream again empties the file first, so the good record is replaced and not
  // appended to.
  std::ofstream(state->assets.meta_path(hash)) << "{}";
  auto broken = call(player, "GET", "/assets/" + h);
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"metadata (de)serialisation failed: missing field `hash`)"))
      << broken.body;
  EXPECT_EQ(call(gm, "GET", "/api/assets").body, "[]");  // an unreadable record is left out
}

}  // namespace
}  // namespace kestu::server
