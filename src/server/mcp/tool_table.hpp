#pragma once
// The AI tools: one constant table (tool_table.cpp), from which tools/list takes its catalogue
// and tools/call its dispatch. A tool is one row there: its name, its descriptor, who may call
// it, whether the world is snapshotted first, and its body, whose parameters say whether it runs
// under the world lock. Nothing else names a tool, so a name cannot reach another tool's body.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/mcp/tool_bodies.hpp"

namespace kestu::server {

// Who may call a tool: anyone the session acts as, or only a GM or assistant GM of the
// running world, anyone else being answered `refusal`.
struct ToolGate {
  bool gm_level_only = false;
  std::string_view refusal;
};

inline constexpr ToolGate anyone_in_the_world{};
inline constexpr ToolGate upload_gate{true, "only the GM can upload"};
inline constexpr ToolGate generation_gate{true, "only the GM can generate"};

// The gate's refusal for `user`; none when it lets them through.
std::optional<std::string> gate_refusal(const ToolGate& gate, const SessionUser& user);

// Whether the "Before AI changes" snapshot is taken before the body runs: for the tools that
// may change the world's documents.
enum class Snapshot { none, before_call };

// How a body holds the running world: on the world thread, locked, for the whole body (the
// table tools), or itself for the parts that need it, waiting for anything else unlocked.
enum class WorldHold { whole_body, by_the_body };

struct ToolRow {
  std::string_view name;
  json::Value (*describe)(std::string_view name);  // its tools/list entry, under `name`
  ToolGate gate;
  Snapshot snapshot;
  WorldHold hold;  // follows from the body's parameters
  boost::asio::awaitable<ToolOutcome> (*run)(const ToolCall& call);
};

// Every tool, in the catalogue's order.
std::span<const ToolRow> mcp_tools();

// The tool named exactly `name`; none for any other name.
const ToolRow* tool_row_named(std::string_view name);

}  // namespace kestu::server
