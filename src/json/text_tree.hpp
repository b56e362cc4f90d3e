#pragma once
// A JSON text read into a flat tree that keeps what a Value loses: members in text order,
// repeated member names, and the byte offsets of every value, member name and bracket.
// Typed records are read from it when they come from text, so that they can refuse a
// repeated member and report where reading stopped.
//
// When the text is malformed the tree holds everything read before the fault, open
// containers are marked incomplete, and `error` says what went wrong where. A reader
// that walks into an incomplete container reports that syntax error; one that fails
// earlier reports its own error, as a reader streaming through the text would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kestu::json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

struct TextNode {
  Kind kind = Kind::null;
  bool complete = true;       // containers: false when the text broke off inside
  bool boolean = false;
  std::uint32_t next = 0;     // index just behind this node's subtree (its next sibling)
  std::size_t start = 0;      // offset of the value's first byte
  std::size_t end = 0;        // offset just behind the value (behind `]` / `}`)
  std::size_t key_end = 0;    // object members: offset just behind the name's closing quote
  std::uint32_t key_at = 0, key_size = 0;        // object members: name in `strings`
  std::uint32_t string_at = 0, string_size = 0;  // strings: decoded text in `strings`
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

struct SyntaxError {
  std::string message;
  std::size_t offset = 0;  // where reading stood; converted with position_at
};

struct TextTree {
  std::string_view text;
  std::vector<TextNode> nodes;  // nodes[0] is the root when the text held a value
  std::string strings;          // decoded member names and string values
  std::optional<SyntaxError> error;
  std::size_t end = 0;  // just behind the root value when it is complete

  std::string_view key(const TextNode& node) const { return {strings.data() + node.key_at, node.key_size}; }
  std::string_view string(const TextNode& node) const {
    return {strings.data() + node.string_at, node.string_size};
  }
};

// Reads the value at the start of `text`. With `whole`, only whitespace may follow it
// (else "trailing characters"); without, reading stops just behind the value.
TextTree parse_tree(std::string_view text, bool whole);

// The Value a (complete) subtree holds; a repeated member keeps its later value.
Value tree_to_value(const TextTree& tree, std::uint32_t index);

}  // namespace kestu::json
