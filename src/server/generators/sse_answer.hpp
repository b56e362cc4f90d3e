#pragma once
// Our reader of an MCP answer sent as an event stream ("text/event-stream"): the bytes are
// decoded as one continuous UTF-8 stream, line ends CR LF become LF, and each complete event
// (up to a blank line) is taken out as soon as it is there. Only newly arrived text is scanned
// for the end of an event, so a large event arriving in many pieces costs one pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {

// The most text held while it is not yet a complete event (exactly this much is allowed).
inline constexpr std::size_t max_sse_pending_bytes = 100'663'296;
inline constexpr std::string_view sse_too_large_text = "the generator's answer is too large";
inline constexpr std::string_view sse_closed_text = "the generator closed the stream without answering";

// A generator that failed or answered in a way we can't use: 502 with the sentence shown to
// the user (and kept as a generation job's error).
ApiError generator_failure(std::string_view text);

struct SseStream {
  std::string buffer;        // decoded text not yet taken as complete events
  std::size_t scanned = 0;   // bytes of `buffer` already searched for an event's end
  // The UTF-8 decoder between pieces: the bytes of a character begun but not yet complete.
  std::uint32_t code_point = 0;
  int bytes_needed = 0;
  int bytes_seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
};

// Decodes `bytes` (invalid UTF-8 becomes U+FFFD) and appends the text, CR LF turned into LF.
void append_sse_bytes(SseStream& stream, std::string_view bytes);

// Takes complete events out of the buffer until one is the JSON-RPC answer to `id` (an object
// with that unsigned id and a "result" or "error"); nothing when no such event is complete yet.
// Events without data, with data that is not JSON, or with another message are skipped.
std::optional<json::Value> read_sse_answer(SseStream& stream, std::uint64_t id);

// One piece of the body: append it, fail on a buffer over the bound (sse_too_large_text), look
// for the answer.
ApiResult<std::optional<json::Value>> take_sse_piece(SseStream& stream, std::string_view bytes, std::uint64_t id);

// The stream has ended: a character left unfinished becomes U+FFFD, a last event without its
// blank line counts, and no answer is "the generator closed the stream without answering".
ApiResult<json::Value> finish_sse_stream(SseStream& stream, std::uint64_t id);

}  // namespace kestu::server
