#pragma once
// Runs one tools/call for an access key: opens the AI session, finds the tool's row in the tool
// table (tool_table.hpp), passes its gate, takes the snapshot when the row asks for it, and runs
// its body.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/mcp/tool_bodies.hpp"

namespace kestu::server {

enum class GenerationKind { image, model };

// What the generation tools read of a generation job.
struct GenerationJob {
  std::string id;
  std::string world;   // the world it was started in
  std::string prompt;
  std::string state;   // "running", "done" or "failed"
  std::optional<std::string> error;  // when failed
  std::optional<std::string> asset;  // "asset:<hash>.<ext>" when done
};

// The asset generators as the generation tools use them: start a job (the run starts as a task
// of its own) and look one up by id in every world.
struct GenerationFunctions {
  std::function<boost::asio::awaitable<ApiResult<GenerationJob>>(AppState& state, std::string_view world_id,
                                                                 std::string_view author, GenerationKind kind,
                                                                 std::string_view prompt)>
      start;
  std::function<std::optional<GenerationJob>(AppState& state, std::string_view job_id)> status;
  // One pause between looks at a running job.
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

// The asset generators the generation tools of `state` use. The generators sit above the AI
// endpoint, so start-up puts them here (connect_generation_tools, generators/generation_link.hpp).
GenerationFunctions& generation_functions(AppState& state);

inline constexpr std::int64_t max_generation_wait_seconds = 240;
inline constexpr std::int64_t default_generate_wait_seconds = 90;
inline constexpr std::int64_t default_status_wait_seconds = 60;

// `wait_seconds` when it is a non-negative whole JSON integer (capped at 240), else the default.
std::int64_t generation_wait_seconds(const json::Value& args, std::int64_t fallback);

// The text of argument `key` when it is a JSON string of at least one character; otherwise
// the refusal "{key} is required".
ApiResult<std::string> required_str_arg(const json::Value& args, std::string_view key);

// update_document's arguments as its body takes them, or the refusal.
ApiResult<DocumentUpdate> prepare_document_update(const json::Value& args);

// The tool's outcome, as tools/call answers it; a storage failure or fault is logged here, once.
boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user);
boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user, const GenerationFunctions& generators);

}  // namespace kestu::server
