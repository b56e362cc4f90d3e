#include "server/generators/sse_answer.hpp"

#include <algorithm>
#include <cstring>

#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Turns each CR LF from `from` on into LF, in place: the text before `from` has been done
// already, and a CR just before the new text may pair with an LF at its start.
void join_crlf(std::string& buffer, std::size_t from) {
  std::size_t out = buffer.find("\r\n", from);
  if (out == std::string::npos) return;
  for (std::size_t in = out; in < buffer.size(); ++in)
    if (buffer[in] != '\r' || in + 1 == buffer.size() || buffer[in + 1] != '\n') buffer[out++] = buffer[in];
  buffer.resize(out);
}

// How many bytes at the start are ASCII, looked at eight at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  std::size_t at = 0;
  for (std::uint64_t word; at + sizeof word <= bytes.size(); at += sizeof word) {
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (word & high_bits) break;
  }
  while (at < bytes.size() && static_cast<std::uint8_t>(bytes[at]) < 0x80) ++at;
  return at;
}

// The UTF-8 decoder of the WHATWG Encoding standard, one byte at a time; whole runs of
// ASCII and complete characters are copied unchanged.
void decode_into(SseStream& s, std::string_view bytes, std::string& text) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (s.bytes_needed == 0) {
      if (byte < 0x80) {
        std::size_t run = ascii_prefix(bytes.substr(i));
        text.append(bytes.substr(i, run));
        i += run;
        continue;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        s.bytes_needed = 1;
        s.code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) s.lower = 0xA0;
        if (byte == 0xED) s.upper = 0x9F;
        s.bytes_needed = 2;
        s.code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) s.lower = 0x90;
        if (byte == 0xF4) s.upper = 0x8F;
        s.bytes_needed = 3;
        s.code_point = byte & 0x07;
      } else {
        text.append(replacement);
      }
      ++i;
      continue;
    }
    if (byte < s.lower || byte > s.upper) {
      // The character breaks off: U+FFFD, and this byte is read again as a fresh start.
      s.code_point = 0;
      s.bytes_needed = s.bytes_seen = 0;
      s.lower = 0x80;
      s.upper = 0xBF;
      text.append(replacement);
      continue;
    }
    s.lower = 0x80;
    s.upper = 0xBF;
    s.code_point = (s.code_point << 6) | (byte & 0x3F);
    ++i;
    if (++s.bytes_seen == s.bytes_needed) {
      shared::append_utf8(text, static_cast<char32_t>(s.code_point));
      s.code_point = 0;
      s.bytes_needed = s.bytes_seen = 0;
    }
  }
}

// The answer an event's data holds, if it is the one awaited.
std::optional<json::Value> answer_of_event(std::string_view event, std::uint64_t id) {
  // One data line is read where it lies; only several are joined into a copy.
  std::string_view data;
  std::string joined;
  std::size_t data_lines = 0;
  while (!event.empty()) {
    std::size_t end = event.find('\n');
    std::string_view line = event.substr(0, end);
    event = end == std::string_view::npos ? std::string_view{} : event.substr(end + 1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (++data_lines == 1) {
      data = line;
      continue;
    }
    if (data_lines == 2) joined = data;
    joined += '\n';
    joined.append(line);
  }
  if (data_lines == 0) return std::nullopt;
  if (data_lines > 1) data = joined;
  auto value = json::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  auto found_id = value->find("id");
  if (found_id == value->end() || !found_id->is_number_unsigned() || found_id->get<std::uint64_t>() != id)
    return std::nullopt;
  if (!value->contains("result") && !value->contains("error")) return std::nullopt;
  return std::move(*value);
}

}  // namespace

void append_sse_bytes(SseStream& stream, std::string_view bytes) {
  std::size_t from = stream.buffer.empty() ? 0 : stream.buffer.size() - 1;
  decode_into(stream, bytes, stream.buffer);
  join_crlf(stream.buffer, from);
}

std::optional<json::Value> read_sse_answer(SseStream& stream, std::uint64_t id) {
  for (;;) {
    // The event's end may begin just before the new text (a CR LF joined across pieces
    // shortens the scanned part by one byte).
    std::size_t from = stream.scanned < 2 ? 0 : std::min(stream.scanned, stream.buffer.size()) - 2;
    std::size_t end = stream.buffer.find("\n\n", from);
    if (end == std::string::npos) {
      stream.scanned = stream.buffer.size();
      return std::nullopt;
    }
    std::optional<json::Value> answer = answer_of_event(std::string_view(stream.buffer).substr(0, end + 1), id);
    stream.buffer.erase(0, end + 2);
    stream.scanned = 0;
    if (answer) return answer;
  }
}

ApiError generator_failure(std::string_view text) { return api_error(502, text); }

ApiResult<std::optional<json::Value>> take_sse_piece(SseStream& stream, std::string_view bytes, std::uint64_t id) {
  append_sse_bytes(stream, bytes);
  if (stream.buffer.size() > max_sse_pending_bytes) return std::unexpected(generator_failure(sse_too_large_text));
  return read_sse_answer(stream, id);
}

ApiResult<json::Value> finish_sse_stream(SseStream& stream, std::uint64_t id) {
  if (stream.bytes_needed != 0) {
    stream.buffer.append(replacement);
    stream.bytes_needed = stream.bytes_seen = 0;
    stream.code_point = 0;
    stream.lower = 0x80;
    stream.upper = 0xBF;
  }
  std::size_t from = stream.buffer.empty() ? 0 : stream.buffer.size() - 1;
  stream.buffer.append("\n\n");
  join_crlf(stream.buffer, from);
  if (auto answer = read_sse_answer(stream, id)) return std::move(*answer);
  return std::unexpected(generator_failure(sse_closed_text));
}

}  // namespace kestu::server
