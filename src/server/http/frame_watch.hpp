#pragma once
// Follows the frame headers of a client's WebSocket bytes as they arrive, so that a frame
// announcing too large a payload ends the connection before its payload is read. The
// payload itself is only counted, never copied or looked at.

#include <array>
#include <cstdint>
#include <span>

namespace kestu::server::http {

// The largest frame a client may send; whole messages have their own, larger limit.
inline constexpr std::uint64_t largest_incoming_frame = std::uint64_t{16} * 1024 * 1024;

struct FrameWatch {
  std::uint64_t payload_left = 0;     // payload bytes of the current frame still to come
  std::array<unsigned char, 14> header{};  // the longest header: 2 + 8 length bytes + 4 mask bytes
  std::uint8_t header_have = 0;
  bool too_large = false;             // stays set: the connection is ending
  bool ends_message = false;          // the current frame is the last of a message (not a control frame)
  std::uint64_t messages_ended = 0;   // messages whose last byte has arrived
};

// Takes the next bytes from the client; false once some frame announced more than `limit`
// payload bytes.
bool watch_frames(FrameWatch& watch, std::span<const unsigned char> bytes, std::uint64_t limit = largest_incoming_frame);

}  // namespace kestu::server::http
