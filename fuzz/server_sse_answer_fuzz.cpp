// The event-stream reader of generator answers on arbitrary bytes: fed whole or in pieces cut
// where the first byte says, it finds the same answer (or none), and an answer it finds is the
// one for the awaited id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/generators/sse_answer.hpp"

namespace {

std::optional<std::string> answer_of(std::string_view text, std::size_t piece, std::uint64_t id) {
  kestu::server::SseStream stream;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    auto found = kestu::server::take_sse_piece(stream, text.substr(at, piece), id);
    if (!found) return "too large";
    if (*found) return kestu::json::write(**found);
  }
  auto last = kestu::server::finish_sse_stream(stream, id);
  if (!last) return std::nullopt;
  return kestu::json::write(*last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint64_t id = 2;
  auto whole = answer_of(text, text.size() + 1, id);
  auto cut = answer_of(text, piece, id);
  if (whole != cut) __builtin_trap();
  if (whole) {
    auto value = kestu::json::parse(*whole);
    if (!value || !value->is_object() || value->at("id") != id) __builtin_trap();
  }
  return 0;
}
