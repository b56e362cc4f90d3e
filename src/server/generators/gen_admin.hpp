#pragma once
// The administrator's generator routes: GET and PUT /api/generators, POST
// /api/generators/{id}/tools.

#include <span>

#include "server/accounts/gated_route.hpp"
#include "server/generators/gen_config.hpp"

namespace kestu::server {

inline constexpr std::string_view bad_generator_address_text = "a generator's address must start with http:// or https://";
inline constexpr std::string_view tool_server_missing_text = "a tool's server isn't in the list";
inline constexpr std::string_view no_such_generator_text = "no such generator";

// Which plain-http servers of a body may carry a header: those whose host is on the loopback
// or a private network. Index by server; blocking (name resolution).
std::vector<bool> private_plain_http_servers(const GenConfig& body);

// The save's rules on a body against the stored configuration: new ids, addresses, the header
// carry-over and the header's checks, then the tools. The body's configuration with plain
// header values, or the refusal.
ApiResult<GenConfig> prepare_gen_config(GenConfig body, const GenConfig& stored, const std::vector<bool>& private_hosts);

// A server's tools as the listing answers them (a JSON array): name, description, arguments.
std::string remote_tool_views(const json::Value& tools_result);

std::span<const GatedRoute> generator_admin_routes();

}  // namespace kestu::server
