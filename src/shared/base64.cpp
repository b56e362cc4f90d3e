/*
 * Converts between raw bytes and Base64 text, strictly enough that one byte sequence has just one
 * accepted text. The decoder checks the length first, then scans symbols, padding and leftover
 * bits, and only then allocates and unpacks; this order decides which refusal a caller sees. Both
 * directions rest on one alphabet string: the encoder indexes it, and the decoder uses a reverse
 * table built from it at compile time.
 */
#include "shared/base64.hpp"

#include <array>

namespace kestu::shared {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run from 0 to 63, so this marker cannot collide with one.
constexpr std::uint8_t not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> symbol_values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(not_a_symbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

std::string too_large(std::uint64_t limit) {
  return "too large (the limit is " + std::to_string(limit / 1024) + " KB)";
}

std::string bad_base64(std::string description) { return "bad base64: " + description; }

std::string invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_limited(std::string_view text,
                                                                            std::uint64_t limit) {
  // The padded encoding of `limit` bytes is never longer than this bound.
  if (text.size() > limit / 3 * 4 + 4) return std::unexpected(too_large(limit));

  // Symbols run up to the first "="; only "=" may follow it.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    // The table has no value for "=", so it must be caught before the lookup below. In "QQ=A" the
    // fault is placed at the "=", offset 2, not at the "A".
    if (byte == '=') {
      symbols = i;
      for (std::size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '=') return std::unexpected(bad_base64(invalid_symbol('=', i)));
      break;
    }
    if (symbol_values[byte] == not_a_symbol)
      return std::unexpected(bad_base64(invalid_symbol(byte, i)));
  }
  const std::size_t padding = text.size() - symbols;
  // A lone symbol in the final group carries 6 bits, too few for a byte, so no padding could
  // complete it.
  if (symbols % 4 == 1)
    return std::unexpected(bad_base64("Invalid input length: " + std::to_string(symbols)));
  // Two leftover symbols need two "=", three need one; the outer modulo turns the 4 of a full
  // group into 0.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(bad_base64("Invalid padding"));
  if (symbols % 4 != 0) {
    // The last symbol's bits below the final byte must be zero, or two texts would decode alike.
    const std::uint8_t unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    const auto last = static_cast<std::uint8_t>(text[symbols - 1]);
    if ((symbol_values[last] & unused_mask) != 0)
      return std::unexpected(bad_base64("Invalid last symbol " + std::to_string(last) +
                                        ", offset " + std::to_string(symbols - 1) + "."));
  }

  std::vector<std::uint8_t> out((text.size() + 3) / 4 * 3);
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Bits lost at the top were already written. For "QU" the values 16 and 20 give 1044, and 1044
    // >> 4 is 65, the byte for "A".
    bits = (bits << 6) | symbol_values[static_cast<std::uint8_t>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out[written++] = static_cast<std::uint8_t>(bits >> bit_count);
    }
  }
  // The length bound counts whole groups of four, so a text can pass it and still hold a few bytes
  // too many.
  if (written > limit) return std::unexpected(too_large(limit));
  out.resize(written);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two symbols and two bytes fill three; the bits left over stay zero, as
  // the decoder demands.
  if (rest > 0) {
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kestu::shared
