// The frame-header watch under the live table's WebSocket: any bytes, however the reads cut
// them, give the same verdict as the bytes read at once (a small limit makes refusals common).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "server/http/frame_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[0];
  std::span<const unsigned char> bytes(data + 2, size - 2);
  kestu::server::http::FrameWatch whole;
  const bool at_once = kestu::server::http::watch_frames(whole, bytes, limit);
  kestu::server::http::FrameWatch pieces;
  const std::size_t step = std::size_t{data[1]} + 1;
  bool in_pieces = true;
  for (std::size_t at = 0; at < bytes.size() && in_pieces; at += step) {
    in_pieces = kestu::server::http::watch_frames(pieces, bytes.subspan(at, std::min(step, bytes.size() - at)), limit);
  }
  if (at_once != in_pieces) std::abort();
  if (at_once && (whole.payload_left != pieces.payload_left || whole.header_have != pieces.header_have)) std::abort();
  return 0;
}
