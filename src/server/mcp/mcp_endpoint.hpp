#pragma once
// The AI agents' endpoint: POST /mcp carries stateless JSON-RPC 2.0 (one message or a batch)
// under a Bearer access key; GET and DELETE are refused with 405.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/mcp/tool_bodies.hpp"

namespace kestu::server {

inline constexpr std::uint64_t mcp_body_limit = 64ull * 1024 * 1024;

// Newest first; the first is chosen for any version not listed.
inline constexpr std::string_view protocol_versions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

inline constexpr std::int64_t rpc_parse_error = -32700;
inline constexpr std::int64_t rpc_unknown_method = -32601;

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message);

// The value when it is an object, else {"result": value}.
json::Value structured_content(json::Value value);

// The tools/call result of a tool's outcome.
json::Value tool_call_result(const ToolOutcome& outcome);

// One message's answer, or none (notifications, answers, messages without a method).
boost::asio::awaitable<std::optional<json::Value>> handle_rpc_message(const json::Value& message, AppState& state,
                                                                      const KeyUser& key_user);

// POST /mcp, GET and DELETE /mcp.
std::span<const GatedRoute> mcp_routes();

}  // namespace kestu::server
