#include "server/http/frame_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestu::server::http {
namespace {

using Bytes = std::vector<unsigned char>;

// A masked client frame header announcing `length` payload bytes (mask key 1 2 3 4).
Bytes header(std::uint64_t length, unsigned char first = 0x82) {
  Bytes bytes{first};
  if (length < 126) {
    bytes.push_back(static_cast<unsigned char>(0x80 | length));
  } else if (length <= 0xffff) {
    bytes.insert(bytes.end(), {0x80 | 126, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  } else {
    bytes.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(length >> shift));
  }
  bytes.insert(bytes.end(), {1, 2, 3, 4});
  return bytes;
}

Bytes frame(std::uint64_t length, unsigned char fill = 0xff, unsigned char first = 0x82) {
  Bytes bytes = header(length, first);
  bytes.insert(bytes.end(), static_cast<std::size_t>(length), fill);
  return bytes;
}

Bytes join(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(FrameWatch, FramesUpToTheLimitPassAndALargerOneFails) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool passes;
  };
  const std::vector<Case> cases{
      {"short frames", join({frame(0), frame(5), frame(125)}), true},
      {"16- and 64-bit lengths", join({frame(126), frame(65535), frame(65536)}), true},
      {"exactly the limit", header(largest_incoming_frame), true},
      {"one byte more", header(largest_incoming_frame + 1), false},
      {"64-bit length with the top bit set", header(std::uint64_t{1} << 63), false},
      // Payload bytes that look like a huge header are only counted.
      {"header-like payload", join({frame(20, 0x7f), frame(3)}), true},
      {"too large after good frames", join({frame(10), frame(300), header(largest_incoming_frame + 1)}), false},
      {"unmasked header is measured too", Bytes{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    FrameWatch watch;
    EXPECT_EQ(watch_frames(watch, c.bytes), c.passes) << c.name;
  }
}

TEST(FrameWatch, FollowsHeadersSplitAcrossReads) {
  // Every split point of two frames and a too-large third: the verdict comes with the byte
  // that completes the third header, never earlier.
  Bytes good = join({frame(200), frame(3)});
  Bytes bad = header(largest_incoming_frame + 1);
  Bytes all = join({good, bad});
  for (std::size_t split = 0; split <= all.size(); ++split) {
    FrameWatch watch;
    bool first = watch_frames(watch, std::span(all).first(split));
    EXPECT_EQ(first, split < all.size()) << split;
    if (first) {
      EXPECT_FALSE(watch_frames(watch, std::span(all).subspan(split))) << split;
    }
  }
  // Byte by byte.
  FrameWatch watch;
  for (std::size_t at = 0; at + 1 < all.size(); ++at) ASSERT_TRUE(watch_frames(watch, std::span(all).subspan(at, 1))) << at;
  EXPECT_FALSE(watch_frames(watch, std::span(all).last(1)));
  // A connection that went over stays refused.
  EXPECT_FALSE(watch_frames(watch, frame(1)));
}

TEST(FrameWatch, AHugePayloadIsCountedNotCopied) {
  // A frame at the limit followed by a small one: the payload arrives in pieces.
  FrameWatch watch;
  ASSERT_TRUE(watch_frames(watch, header(largest_incoming_frame)));
  Bytes piece(1 << 20, 0xff);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(watch_frames(watch, piece));
  EXPECT_EQ(watch.payload_left, 0u);
  EXPECT_TRUE(watch_frames(watch, frame(2)));
  EXPECT_FALSE(watch_frames(watch, header(largest_incoming_frame + 1)));
}

TEST(FrameWatch, CountsMessagesOnceTheirLastByteHasArrived) {
  // A text in three frames with a ping between its pieces, an empty binary message, a close:
  // only the two messages count, each once its final frame's last byte is in, however the bytes
  // are cut.
  Bytes all = join({frame(5, 0x20, 0x01), frame(3, 0x20, 0x00), frame(2, 0x20, 0x89), frame(4, 0x20, 0x80),
                    frame(0, 0, 0x82), frame(2, 0, 0x88)});
  const std::size_t text_ends = 6 + 5 + 6 + 3 + 6 + 2 + 6 + 4;
  const std::size_t empty_ends = text_ends + 6;
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, all.size()}) {
    FrameWatch watch;
    for (std::size_t at = 0; at < all.size(); at += piece) {
      std::size_t taken = std::min(piece, all.size() - at);
      ASSERT_TRUE(watch_frames(watch, std::span(all).subspan(at, taken)));
      const std::size_t seen = at + taken;
      EXPECT_EQ(watch.messages_ended, (seen >= text_ends ? 1u : 0u) + (seen >= empty_ends ? 1u : 0u)) << piece << " " << seen;
    }
  }
}

}  // namespace
}  // namespace kestu::server::http
