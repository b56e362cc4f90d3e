/*
 * These tests build small byte strings by hand and check what the three functions of sniff.hpp
 * answer for them. Helpers nest EBML elements from the inside out: a width goes into a video, that
 * into a track, and webm_file puts the result behind a header inside a segment. Each test then
 * runs a table of inputs with expected answers, so a new rule usually needs one new row. Rows that
 * expect not_recognised or nullopt matter as much as the others, because they fix where a rule
 * stops matching.
 */
#include "assets/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestu::assets {
namespace {

// Building from a list of numbers keeps zero bytes, at which a plain string literal would end, and
// lets values above 127 be written without escapes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// An EBML element with a one-byte size.
std::string element(std::string id, const std::string& data) {
  // The top bit marks a size of one byte and the low seven bits hold the length, so "webm" gets
  // 0x84. Data must stay within 126 bytes: 127 would give 0xFF, which EBML reserves for an unknown
  // size.
  return id + static_cast<char>(0x80 | data.size()) + data;
}
// An EBML element with an eight-byte size (for data longer than 126 bytes).
std::string long_element(std::string id, const std::string& data) {
  // The leading 0x01 announces an eight-byte size, which leaves seven bytes for the number itself.
  std::string size = bytes({0x01, 0, 0, 0, 0, 0, 0, 0});
  std::uint64_t n = data.size();
  // Fills the size from its last byte backwards, as EBML numbers are big-endian. For 300 bytes,
  // size[7] becomes 0x2C and size[6] becomes 0x01. The loop stops at 1 to keep the marker in
  // size[0].
  for (int i = 7; i >= 1; --i, n >>= 8) size[i] = static_cast<char>(n & 0xFF);
  return id + size + data;
}

const std::string ebml_id = bytes({0x1A, 0x45, 0xDF, 0xA3});
const std::string segment_id = bytes({0x18, 0x53, 0x80, 0x67});
const std::string tracks_id = bytes({0x16, 0x54, 0xAE, 0x6B});
const std::string cluster_id = bytes({0x1F, 0x43, 0xB6, 0x75});

std::string video(const std::string& children) { return element("\xE0", children); }
std::string track(const std::string& children) { return element("\xAE", children); }
std::string width(const std::string& value) { return element("\xB0", value); }
std::string height(const std::string& value) { return element("\xBA", value); }
// The segment takes the long size form because its children can pass 126 bytes, as the 300000-byte
// cluster below does. The header needs only one child, the document type.
std::string webm_file(const std::string& segment_children) {
  return element(ebml_id, element("\x42\x82", "webm")) + long_element(segment_id, segment_children);
}

TEST(Sniffing, EachRuleInItsOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint8_t kind;
  };
  // Written out byte by byte: 0x87 gives the header 7 bytes of content, which are a two-byte id,
  // the size 0x84 and the four letters.
  const std::string webm_12 = bytes({0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'});
  // Strings with zero bytes pass their length explicitly, or they would end at the first zero. The
  // mp4 literals are split after \x20 because the f of ftyp is itself a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"empty", "", not_recognised},
      {"png signature", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), 1},
      {"png signature cut to 7 bytes", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), not_recognised},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF}), 2},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), 0},
      {"wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), 7},
      {"avi", std::string("RIFF\x10\0\0\0AVI LIST", 16), not_recognised},
      {"smallest webm", webm_12, 3},
      {"matroska", element(ebml_id, element("\x42\x82", "matroska")), not_recognised},
      {"webm doctype too long", element(ebml_id, element("\x42\x82", "webmx")), not_recognised},
      {"doctype after another child", element(ebml_id, element("\x42\x86", "\x01") + element("\x42\x82", "webm")), 3},
      {"ebml header alone", ebml_id, not_recognised},
      {"mp4 isom", std::string("\0\0\0\x20" "ftypisom", 12), 4},
      {"mp4 mp42", std::string("\0\0\0\x20" "ftypmp42", 12), 4},
      {"m4a audio", std::string("\0\0\0\x20" "ftypM4A ", 12), not_recognised},
      {"avif", std::string("\0\0\0\x20" "ftypavif", 12), not_recognised},
      {"heic", std::string("\0\0\0\x20" "ftypheic", 12), not_recognised},
      {"ogg", "OggS", 5},
      {"flac", "fLaC", 8},
      {"id3 tag", "ID3", 6},
      {"id3 before flac", std::string("ID3\x04\0\0\0\0\0\0fLaC", 14), 6},
      {"mpeg frame ff fb", bytes({0xFF, 0xFB}), 6},
      {"adts layer bits 00", bytes({0xFF, 0xF1}), not_recognised},
      {"version bits 01", bytes({0xFF, 0xEB}), not_recognised},
      {"glb version 2", std::string("glTF\x02\0\0\0\x10\0\0\0", 12), 9},
      {"glb version 1", std::string("glTF\x01\0\0\0\x10\0\0\0", 12), not_recognised},
      {"glb cut to 11 bytes", std::string("glTF\x02\0\0\0\x10\0\0", 11), not_recognised},
      {"plain text", "hello world, not a file", not_recognised},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_kind(c.bytes), c.kind) << c.what;
}

TEST(WebmDimensions, FirstVideoTrackThatStatesBothSides) {
  // Values are big-endian: 0x0280 is 640 and 0x0168 is 360.
  const std::string w640 = width(bytes({0x02, 0x80}));
  const std::string h360 = height(bytes({0x01, 0x68}));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Dimensions> size;
  };
  // Sides from different tracks are not combined: a first track with only a width is passed over,
  // and the second gives 16x360. A width of zero still counts as stated. The five-byte width 01 00
  // 00 00 00 is 2^32, one more than 32 bits hold, and it ends the search even though a good track
  // follows.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"one track", webm_file(element(tracks_id, track(video(w640 + h360)))), Dimensions{640, 360}},
      {"second track states both",
       webm_file(element(tracks_id, track(video(w640)) + track(video(width("\x10") + h360)))), Dimensions{16, 360}},
      {"cluster before tracks", webm_file(element(cluster_id, "x") + element(tracks_id, track(video(w640 + h360)))),
       std::nullopt},
      {"nine-byte width", webm_file(element(tracks_id, track(video(width(std::string(9, '\1')) + h360)))),
       std::nullopt},
      {"empty width is zero", webm_file(element(tracks_id, track(video(width("") + h360)))), Dimensions{0, 360}},
      {"later width replaces", webm_file(element(tracks_id, track(video(w640 + h360 + width("\x20"))))),
       Dimensions{32, 360}},
      {"width beyond 32 bits ends the walk",
       webm_file(element(tracks_id, track(video(width(bytes({1, 0, 0, 0, 0})) + h360)) + track(video(w640 + h360)))),
       std::nullopt},
      {"no video track", webm_file(element(tracks_id, track(element("\xE1", "audio")))), std::nullopt},
      {"empty video finishes the entry",
       webm_file(element(tracks_id, track(video("") + video(w640 + h360)))), std::nullopt},
      {"second tracks element", webm_file(element(tracks_id, "") + element(tracks_id, track(video(w640 + h360)))),
       Dimensions{640, 360}},
  };
  for (const Case& c : cases) EXPECT_EQ(webm_dimensions(c.bytes), c.size) << c.what;
}

TEST(WebmDimensions, APrefixHoldingTheTracksGivesTheSameAnswer) {
  std::string tracks = element(tracks_id, track(video(width("\x40") + height("\x30"))));
  // The tracks end at byte 39 and the cluster's own header at byte 51, so the short cuts at the
  // end of this test fall in each of these parts.
  std::string file = webm_file(tracks + long_element(cluster_id, std::string(300000, '\0')));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(webm_dimensions(file), (Dimensions{64, 48}));
  // Here both the segment and the cluster declare more bytes than the view holds, and the answer
  // must not suffer from that.
  EXPECT_EQ(webm_dimensions(std::string_view(file).substr(0, 262144)), (Dimensions{64, 48}));
  // Every cut of the file ends normally, whatever it answers.
  for (std::size_t n = 0; n < 80; ++n) (void)webm_dimensions(std::string_view(file).substr(0, n));
}

TEST(WebpDimensions, EachChunkKind) {
  // Pads each picture with zeros to 30 bytes, the least that gets an answer: the table's 29-byte
  // row expects none.
  auto header = [](std::string chunk) {
    std::string b = std::string("RIFF\0\0\0\0WEBP", 12) + chunk;
    b.resize(30, '\0');
    return b;
  };
  // After the start code 9D 01 2A come two little-endian sides. 0xC280 has its top two bits set,
  // which are a scale and not part of the size; masking with 0x3FFF leaves 640. 0x01E0 is 480.
  std::string lossy = header(std::string("VP8 \0\0\0\0\0\0\0\x9D\x01\x2A", 14) + bytes({0x80, 0xC2, 0xE0, 0x01}));
  std::string no_start = header(std::string("VP8 \0\0\0\0\0\0\0\x9D\x01\x2B", 14) + bytes({0x80, 0x02, 0xE0, 0x01}));
  // Lossless: width 100 and height 50 stored minus one, 14 bits each.
  std::uint32_t v = 99 | (49u << 14);
  // v is 0x000C4063, stored low byte first as 63 40 0C 00 after the signature byte 0x2F.
  std::string lossless = header(std::string("VP8L\0\0\0\0\x2F", 9) +
                                bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}));
  // Each canvas side is a 24-bit little-endian number stored minus one: FF 01 00 is 511, so 512,
  // and 0F is 15, so 16.
  std::string extended = header(std::string("VP8X\0\0\0\0\0\0\0\0", 12) + bytes({0xFF, 0x01, 0, 0x0F, 0, 0}));
  std::string zero_canvas = header(std::string("VP8X", 4));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Dimensions> size;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"29 bytes", lossless.substr(0, 29), std::nullopt},
      {"lossy", lossy, Dimensions{0x280 & 0x3FFF, 0x1E0}},
      {"lossy without start code", no_start, std::nullopt},
      {"lossless", lossless, Dimensions{100, 50}},
      {"extended canvas", extended, Dimensions{512, 16}},
      {"extended all zero", zero_canvas, Dimensions{1, 1}},
      {"unknown chunk", header("VP8Q"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(webp_dimensions(c.bytes), c.size) << c.what;
}

}  // namespace
}  // namespace kestu::assets
