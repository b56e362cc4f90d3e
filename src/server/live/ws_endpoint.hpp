#pragma once
// GET /ws: the one way into the live table. A signed-in member's browser upgrades to a
// WebSocket and joins the running world; each connection is three tasks: the connection
// task (joins, supervises, leaves), its writer (outbox to frames) and its reader (frames to the
// world thread's queue, whose turns hand them to their handlers under the running-world lock).

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

boost::asio::awaitable<http::Reply> ws_handler(AppState& state, http::Request& request, const MemberContext& member);

std::span<const GatedRoute> session_routes();

struct LiveWorld;
struct TableMessage;
// The live table's runner (make_table_connection): handles a turn's run of messages on the
// world thread, under the running-world lock. A message acts only while its session is still at
// the table.
void run_table_messages(std::optional<LiveWorld>& live, std::span<TableMessage* const> messages);

}  // namespace kestu::server
