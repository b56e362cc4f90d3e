#pragma once
// The bodies of the AI tools, as the tool table (tool_table.cpp) lists them. Each group is
// defined in its own file: the world tools, the upload tool, the table tools, the generation
// tools (tool_dispatch.cpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/access_keys.hpp"
#include "shared/document.hpp"

namespace kestu::server {

struct LiveWorld;
struct GenerationFunctions;

// A tool's JSON value, or its failure. The agent reads the failure's message (lower case, no
// full stop) and nothing else; a storage failure or fault is logged once, where tools/call
// answers it (call_tool).
using ToolOutcome = ApiResult<json::Value>;

// A tool's refusal, to return from a tool or one of its checks: the agent's to mend. Tool
// answers carry no HTTP status; 400 keeps it a refusal, which is not logged.
inline std::unexpected<ApiError> tool_refusal(std::string_view sentence) {
  return std::unexpected(api_error(400, sentence));
}

// One tools/call as a body gets it: its session is open, the tool's gate passed.
struct ToolCall {
  AppState& state;
  const AiSession& session;
  const json::Value& args;
  const GenerationFunctions& generators;
};

// What update_document hands its body once the arguments are prepared.
struct DocumentUpdate {
  std::string id;
  json::Value patch;  // always an object, possibly empty
  std::optional<shared::Ownership> ownership;
};

// World tools: each holds the session's running world itself (on_session_world), so a
// world launched since the session opened answers "no game is running" as the table tools do.
boost::asio::awaitable<ToolOutcome> tool_world_info(AppState& state, const AiSession& session);
boost::asio::awaitable<ToolOutcome> tool_search(AppState& state, const AiSession& session, const json::Value& args);
boost::asio::awaitable<ToolOutcome> tool_read(AppState& state, const AiSession& session, std::string id);
boost::asio::awaitable<ToolOutcome> tool_create_entry(AppState& state, const AccessKey& key, const AiSession& session,
                                                      const json::Value& args);
boost::asio::awaitable<ToolOutcome> tool_update_entry(AppState& state, const AccessKey& key, const AiSession& session,
                                                      const json::Value& args);
boost::asio::awaitable<ToolOutcome> tool_create_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, const json::Value& args);
// The tool table answers {"updated": id} / {"deleted": id} when these succeed.
boost::asio::awaitable<ToolOutcome> tool_update_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, DocumentUpdate update);
boost::asio::awaitable<ToolOutcome> tool_delete_document(AppState& state, const AccessKey& key,
                                                         const AiSession& session, std::string id);
boost::asio::awaitable<ToolOutcome> tool_set_image(AppState& state, const AccessKey& key, const AiSession& session,
                                                   const json::Value& args);
// The upload tool: waits for its download, the upload permit and the store with nothing locked.
// Its row's gate (upload_gate) lets only the GMs reach it.
boost::asio::awaitable<ToolOutcome> tool_upload_asset(AppState& state, const AiSession& session,
                                                      const json::Value& args);

// The generation tools: each sees that the session's world still runs, then waits for its job
// with nothing locked.
boost::asio::awaitable<ToolOutcome> tool_generate_image(const ToolCall& call);
boost::asio::awaitable<ToolOutcome> tool_generate_model(const ToolCall& call);
boost::asio::awaitable<ToolOutcome> tool_generation_status(const ToolCall& call);

// Table tools: the tool table runs them with the running world locked for the whole call.
ToolOutcome tool_scene_state(LiveWorld& world, const AiSession& session, const json::Value& args);
ToolOutcome tool_chat(LiveWorld& world, const AiSession& session, std::string_view batch_id, std::string_view key_name,
                      const json::Value& args);
ToolOutcome tool_roll(LiveWorld& world, const AiSession& session, std::string_view batch_id, std::string_view key_name,
                      const json::Value& args);
ToolOutcome tool_combat(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                        std::string_view key_name, const json::Value& args);
ToolOutcome tool_place_token(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                             const json::Value& args);
ToolOutcome tool_update_token(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                              const json::Value& args);
ToolOutcome tool_change_hp(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                           const json::Value& args);

}  // namespace kestu::server
