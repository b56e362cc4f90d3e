/*
 * Reads and writes the variable-length integers and length-prefixed byte strings that the update
 * code builds on. Each reader takes bytes at the position held in the shared Reader and moves it
 * forward; a failed read may leave that position part way through a value. The byte and text
 * readers return views into the input, so the input must outlive them. Writers append to the end
 * of the buffer they are given.
 */
#include "crdt/lib0.hpp"

#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::crdt {

namespace {
const std::string unexpected_end = "unexpected end of data";
}

std::expected<std::uint8_t, std::string> read_byte(Reader& reader) {
  if (reader.at_end()) return std::unexpected(unexpected_end);
  return reader.data[reader.pos++];
}

std::expected<std::uint64_t, std::string> read_varuint(Reader& reader) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    if (reader.at_end()) return std::unexpected(unexpected_end);
    const std::uint8_t byte = reader.data[reader.pos++];
    const std::uint64_t bits = byte & 0x7F;
    // The tenth byte arrives at shift 63, where one bit is left, so its value bits may only be 0
    // or 1. An eleventh is refused before a shift of 70, which would be undefined.
    if (shift == 63 ? bits > 1 : shift > 63) return std::unexpected("malformed integer");
    value |= bits << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::expected<std::uint64_t, std::string> read_safe_varuint(Reader& reader) {
  const std::uint64_t value = TRY(read_varuint(reader));
  if (value > max_safe_integer) return std::unexpected("integer out of range");
  return value;
}

std::expected<void, std::string> skip_varint(Reader& reader) {
  std::uint8_t byte = TRY(read_byte(reader));
  for (int bits = 6; byte & 0x80; bits += 7) {
    // The tenth byte is read at bits = 62; the next step gives 69, so an integer may take ten
    // bytes at most.
    if (bits > 63) return std::unexpected("malformed integer");
    byte = TRY(read_byte(reader));
  }
  return {};
}

std::expected<ByteView, std::string> read_bytes(Reader& reader, std::uint64_t count) {
  // Comparing with what remains, instead of adding count to pos, cannot overflow however large
  // count is.
  if (count > reader.remaining()) return std::unexpected(unexpected_end);
  ByteView bytes = reader.data.subspan(reader.pos, static_cast<std::size_t>(count));
  reader.pos += static_cast<std::size_t>(count);
  return bytes;
}

std::expected<ByteView, std::string> read_var_bytes(Reader& reader) {
  const std::uint64_t count = TRY(read_varuint(reader));
  return read_bytes(reader, count);
}

std::expected<std::string_view, std::string> read_var_string(Reader& reader) {
  const std::string_view text = as_chars(TRY(read_var_bytes(reader)));
  if (!shared::is_valid_utf8(text)) return std::unexpected("text is not UTF-8");
  return text;
}

void write_varuint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, and the set top bit announces another byte: 300 goes out
    // as AC 02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_var_bytes(Bytes& out, std::string_view bytes) {
  write_varuint(out, bytes.size());
  append(out, bytes);
}

void append(Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::string_view as_chars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kestu::crdt
