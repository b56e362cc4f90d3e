#pragma once
// The server as an MCP client of a generator server (Streamable HTTP): every message is one
// POST of one JSON-RPC message; the answer comes as JSON or as an event stream. No connection
// or session outlives the operation that made the client. Each exchange runs libcurl on a
// thread of its own, so a ten-minute generation never holds a worker of the runtime or of the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/generators/gen_config.hpp"

namespace kestu::server {

inline constexpr std::string_view mcp_protocol_version = "2025-06-18";
inline constexpr std::string_view mcp_client_name = "kestu";
inline constexpr std::string_view mcp_client_version = "1.3.0";
inline constexpr std::chrono::seconds mcp_connect_limit{20};
inline constexpr std::chrono::seconds mcp_handshake_limit{30};

using Clock = std::chrono::steady_clock;

struct McpClient {
  GenServer server;  // the operation's own copy
  std::string protocol_version{mcp_protocol_version};
  std::optional<std::string> session_id;
  std::uint64_t next_id = 1;
  // No exchange of this client runs past this time (a generation's ten minutes).
  Clock::time_point deadline = Clock::time_point::max();
};

// What one POST brought back.
struct McpPostResult {
  // The JSON-RPC answer when one was awaited; nothing for a notification.
  std::optional<json::Value> answer;
};

// The handshake: "initialize" (id 1) and the initialized notification.
// The failure's text starts "couldn't connect to {server name}: ".
boost::asio::awaitable<ApiResult<McpClient>> mcp_client_initialize(GenServer server,
                                                                  Clock::time_point deadline = Clock::time_point::max());

// Every failure is answered 502, and all but one are a generator_failure. Its text quotes what
// the generator said with the server's header value hidden in it; the rest of the text is ours
// and shown as it is. No failure carries the header value in its cause either: none has a cause
// of its own but libcurl failing to start, a storage failure whose cause names libcurl.

// One request and the "result" of its answer.
boost::asio::awaitable<ApiResult<json::Value>> mcp_client_request(McpClient& client, std::string_view method,
                                                                  json::Value params, std::chrono::milliseconds limit);

// One POST: with `answer_id` the body is read for the answer to that id; without one (a
// notification) the status alone counts and the body is not read.
boost::asio::awaitable<ApiResult<McpPostResult>> mcp_client_post(
    McpClient& client, const json::Value& message, std::chrono::milliseconds limit,
    std::optional<std::uint64_t> answer_id);

// The "result" of a JSON-RPC answer, or its failure (the server's header value hidden in the
// error message the generator wrote).
ApiResult<json::Value> result_of_answer(const json::Value& answer, const GenServer& server);

// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace kestu::server
