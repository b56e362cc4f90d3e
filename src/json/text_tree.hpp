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

// One value of the text: 32 bytes, as a body of a million small numbers has a million of
// them. Offsets are 32-bit: texts read whole are far below 4 GiB (request bodies are capped
// well under it), as are the decoded names and strings kept beside the nodes.
struct TextNode {
  struct Span {
    std::uint32_t at, size;
  };

  Kind kind = Kind::null;
  bool complete = true;       // containers: false when the text broke off inside
  bool boolean = false;
  std::uint32_t next = 0;     // index just behind this node's subtree (its next sibling)
  std::uint32_t start = 0;    // offset of the value's first byte
  std::uint32_t end = 0;      // offset just behind the value (behind `]` / `}`)
  Span key{};                 // object members: the decoded name in `strings`
  union {
    std::uint64_t u64 = 0;
    std::int64_t i64;
    double f64;
    Span string;              // strings: the decoded text in `strings`
  };
};
static_assert(sizeof(TextNode) == 32);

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

  std::string_view key(const TextNode& node) const { return {strings.data() + node.key.at, node.key.size}; }
  std::string_view string(const TextNode& node) const {
    return {strings.data() + node.string.at, node.string.size};
  }
  // Object members: the offset just behind the name's closing quote (only blanks and the
  // colon lie between it and the value).
  std::size_t key_end(const TextNode& node) const;
};

// Reads the value at the start of `text`. With `whole`, only whitespace may follow it
// (else "trailing characters"); without, reading stops just behind the value.
TextTree parse_tree(std::string_view text, bool whole);

// The Value a (complete) subtree holds; a repeated member keeps its later value.
Value tree_to_value(const TextTree& tree, std::uint32_t index);

}  // namespace kestu::json
