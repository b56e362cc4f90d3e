/*
 * Walks a client's WebSocket bytes, alternating between collecting a frame header and skipping the
 * payload it announced. Progress lives in the caller's FrameWatch, so a header or payload may be
 * split anywhere between calls. Once a header announces more than the limit, later calls with that
 * watch return false at once.
 */
#include "server/http/frame_watch.hpp"

#include <algorithm>
#include <cstddef>

namespace kestu::server::http {

namespace {

constexpr unsigned char mask_bit = 0x80;
constexpr unsigned char final_bit = 0x80;
constexpr unsigned char opcode_bits = 0x0f;
constexpr unsigned char first_control_opcode = 0x8;
constexpr unsigned char length_bits = 0x7f;
constexpr unsigned char length_in_16_bits = 126;
constexpr unsigned char length_in_64_bits = 127;

// A second byte of 0xFE has the mask bit and code 126, giving 2 + 2 + 4 = 8 bytes.
std::size_t header_size(unsigned char second_byte) {
  unsigned char code = second_byte & length_bits;
  std::size_t extended = code == length_in_16_bits ? 2 : code == length_in_64_bits ? 8 : 0;
  return 2 + extended + ((second_byte & mask_bit) ? 4 : 0);
}

std::uint64_t payload_length(const std::array<unsigned char, 14>& header) {
  unsigned char code = header[1] & length_bits;
  if (code < length_in_16_bits) return code;
  std::size_t bytes = code == length_in_16_bits ? 2 : 8;
  std::uint64_t length = 0;
  // The highest byte comes first: 0x01 0x00 gives 256.
  for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header[2 + i];
  return length;
}

}  // namespace

bool watch_frames(FrameWatch& watch, std::span<const unsigned char> bytes, std::uint64_t limit) {
  if (watch.too_large) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (watch.payload_left > 0) {
      std::uint64_t skip = std::min<std::uint64_t>(watch.payload_left, bytes.size() - at);
      watch.payload_left -= skip;
      at += static_cast<std::size_t>(skip);
      if (watch.payload_left == 0 && watch.ends_message) ++watch.messages_ended;
      continue;
    }
    watch.header[watch.header_have++] = bytes[at++];
    if (watch.header_have < 2 || watch.header_have < header_size(watch.header[1])) continue;
    std::uint64_t length = payload_length(watch.header);
    watch.header_have = 0;
    if (length > limit) {
      watch.too_large = true;
      return false;
    }
    watch.payload_left = length;
    // A ping between two fragments has the final bit too; the opcode test keeps it from counting
    // as a message's end.
    watch.ends_message = (watch.header[0] & final_bit) && (watch.header[0] & opcode_bits) < first_control_opcode;
    // An empty frame never reaches the payload branch above, so its end is counted here.
    if (length == 0 && watch.ends_message) ++watch.messages_ended;
  }
  return true;
}

}  // namespace kestu::server::http
