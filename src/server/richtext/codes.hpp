#pragma once
// Coded blocks: puzzles in an entry's text (any element carrying data-code) that each reader
// decodes separately. The stored HTML holds the passage in clear; a reader below owner level
// receives it as far as they have decoded it, without the DC or the ladder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kestu::server {

struct LadderStep {
  std::int64_t margin = 0;  // -99..99
  unsigned percent = 0;     // 0..100
  bool operator==(const LadderStep&) const = default;
};
using DecodeLadder = std::vector<LadderStep>;  // 1 to 10 steps, ascending margins

struct CodedBlock {
  std::optional<std::int64_t> dc;  // -99..999
  DecodeLadder ladder;
};

struct CodeProgress {
  std::string block;
  unsigned percent = 0;  // 1..100
  bool operator==(const CodeProgress&) const = default;
};

struct CodedElement {
  std::string name;
  std::string block;
  DecodeLadder ladder;
  std::optional<std::string> script;
  std::size_t content_start = 0;  // its nesting is counted by the pass that finds its end
};

// The reader's own percent per block, in block order, without zeros.
std::vector<CodeProgress> user_code_progress(const json::Value& data, std::string_view user_id);
unsigned progress_percent(const std::vector<CodeProgress>& progress, std::string_view block);

// Nothing when the text holds no coded block.
std::optional<std::string> render_coded_blocks(std::string_view html, const std::vector<CodeProgress>& progress,
                                               std::string_view entry_id);
std::optional<CodedBlock> find_coded_block(std::string_view html, std::string_view block_id);
DecodeLadder parse_ladder(const std::string* text);
const DecodeLadder& default_ladder();
// Drops '"', '<' and '>', keeps 200 characters, and escapes '&' so that the value reads back
// as the text it was decoded to.
std::string clean_attribute_value(std::string_view text);

}  // namespace kestu::server
