#pragma once
// What a file is, from its bytes alone. Names, extensions and declared content types are
// never consulted. These functions never fail, allocate nothing and read only as far as
// they must, so a prefix of a file is enough.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestu::assets {

// Index of the medium in MediaType order (0 WebP, 1 PNG, 2 JPEG, 3 WebM, 4 MP4, 5 Ogg,
// 6 MP3, 7 WAV, 8 FLAC, 9 glTF binary), or not_recognised.
inline constexpr std::uint8_t not_recognised = 255;
std::uint8_t sniff_kind(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// The frame size of the first video track that states both sides, read from the EBML
// structure; stops at the first Cluster.
std::optional<Dimensions> webm_dimensions(std::string_view bytes);

// The size of a WebP picture from its first chunk (lossy, lossless or extended canvas).
std::optional<Dimensions> webp_dimensions(std::string_view bytes);

}  // namespace kestu::assets
