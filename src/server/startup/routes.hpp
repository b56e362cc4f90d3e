#pragma once
// The whole HTTP routing of the server, built once at start-up: every subsystem's routes (the
// JSON API under /api; the page, WebSocket, AI and file routes at the top level), the routes
// still to come, the /systems folder and the web-client fallback.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/accounts/gated_route.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/http/router.hpp"

namespace kestu::server {

struct AppState;

// Every built route of every subsystem, with its gate, in registration order.
std::vector<GatedRoute> built_routes();

// Builds the router. With a runtime executor the autosave task is started first (holding a
// weak reference to the state); without one no task is started. `/systems` is mounted when
// the game-system registry knows a folder, the fallback installed when there is a web root.
http::Router build_router(const std::shared_ptr<AppState>& state, const std::optional<std::filesystem::path>& web_root,
                          const std::optional<boost::asio::any_io_executor>& runtime);

}  // namespace kestu::server
