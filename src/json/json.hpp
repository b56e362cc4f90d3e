#pragma once
// The JSON text layer: every JSON text the server reads or writes goes through here.
//
// Values are nlohmann::json with its default std::map objects, so members are kept in
// ascending byte order and numbers keep their form (u64 / i64 / f64). nlohmann's own
// parse, dump and == are not used on data from the wire or disk: their error texts,
// float spelling and equality differ from what clients of this server rely on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestu::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects a text may have; opening one level more fails
// with "recursion limit exceeded".
inline constexpr std::size_t max_depth = 127;

// Line counted from 1; column = bytes already consumed on that line when reading stopped
// (so an error on empty input is at line 1 column 0).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;  // none when the reader worked on a Value, not on text

  // The message, plus " at line {} column {}" when there is a position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Line and column of a byte offset in a text.
Position position_at(std::string_view text, std::size_t offset);

// Reads one whole JSON text: whitespace may follow the value, anything else fails with
// "trailing characters". Numbers keep the form they are written in: an integer that fits
// u64 (non-negative) or i64 (negative) stays an integer, anything else becomes f64.
// A member given twice keeps its later value. Invalid UTF-8 is refused.
std::expected<Value, Error> parse(std::string_view text);

// Reads one JSON value from the start of a text and stops just behind it; the caller
// decides what may follow (`end` is the byte offset just behind the value).
struct Prefix {
  Value value;
  std::size_t end = 0;
};
std::expected<Prefix, Error> parse_prefix(std::string_view text);

// After a value read with parse_prefix (or read_text_prefix) ending at `end`: only
// whitespace may follow, else "trailing characters" at the first other byte.
std::expected<void, Error> expect_end(std::string_view text, std::size_t end);

// Compact text: no whitespace at all.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Pretty text: two-space indent, ": " after keys, [] and {} when empty, no final newline.
std::string write_pretty(const Value& value);

// Byte length of write(value), computed without building the text.
std::size_t compact_size(const Value& value);

// Equality as the document model needs it: an integer never equals a float (1 != 1.0),
// a non-negative integer is the same whether held signed or unsigned, floats compare as
// IEEE doubles, objects by names and values.
bool equal(const Value& a, const Value& b);

// Building blocks shared with the streaming writer.
// Shortest text that reads back to the same double, always with a '.' or an exponent
// (4.0, 0.1, 1e16, 1.5e-7); non-finite values are written as null.
void append_f64(std::string& out, double value);
std::string format_f64(double value);
// A quoted JSON string: escapes only '"', '\\' and control characters.
void append_string(std::string& out, std::string_view text);
// A text in double quotes with quotes, backslashes and control characters escaped: how
// messages and log lines show a text they quote.
std::string debug_quoted(std::string_view text);
// Outside text (titles, names, paths, error texts) as every log line writes it: control
// characters and backslashes escaped as debug_quoted does, so no text can forge a line or
// drive the terminal; no quotes added.
std::string log_text(std::string_view text);

}  // namespace kestu::json
