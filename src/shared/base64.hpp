#pragma once
// Base64 of RFC 4648 (standard alphabet, canonical "=" padding) for binary data carried in JSON
// text. Decoding is strict and bounded: the caller names the most bytes it accepts, and an
// oversized text is refused from its length alone, before anything is allocated.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::shared {

// The decoded bytes, or "too large (the limit is {} KB)" (the limit divided by 1024) or
// "bad base64: {}" with the description of the first fault in the text.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_limited(std::string_view text,
                                                                            std::uint64_t limit);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kestu::shared
