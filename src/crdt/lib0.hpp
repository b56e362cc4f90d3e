#pragma once
// The integer and byte-string encodings that Yjs updates, state vectors and awareness updates
// are built from (the lib0 library's binary encoding): unsigned LEB128 integers and byte strings
// prefixed with their length. Readers report the first fault as a short description.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::crdt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Yjs counts clocks and lengths in JavaScript numbers: nothing above 2^53 - 1 is exact there.
inline constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;

struct Reader {
  ByteView data;
  std::size_t pos = 0;

  bool at_end() const { return pos >= data.size(); }
  std::size_t remaining() const { return data.size() - pos; }
};

std::expected<std::uint8_t, std::string> read_byte(Reader& reader);
// At most 64 bits; a longer or unterminated integer is malformed.
std::expected<std::uint64_t, std::string> read_varuint(Reader& reader);
// A varuint that Yjs reads exactly: at most 2^53 - 1.
std::expected<std::uint64_t, std::string> read_safe_varuint(Reader& reader);
// lib0's signed integer: sign and six bits in the first byte, seven bits in each further one.
std::expected<void, std::string> skip_varint(Reader& reader);
std::expected<ByteView, std::string> read_bytes(Reader& reader, std::uint64_t count);
// Length-prefixed bytes.
std::expected<ByteView, std::string> read_var_bytes(Reader& reader);
// Length-prefixed UTF-8 text (Yjs decodes it strictly and fails on anything else).
std::expected<std::string_view, std::string> read_var_string(Reader& reader);

void write_varuint(Bytes& out, std::uint64_t value);
void write_var_bytes(Bytes& out, std::string_view bytes);
void append(Bytes& out, std::string_view bytes);

std::string_view as_chars(ByteView bytes);

}  // namespace kestu::crdt
