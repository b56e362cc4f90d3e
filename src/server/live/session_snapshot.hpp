#pragma once
// The snapshot a game session starts with: taken when a GM-level user arrives at a table no
// GM-level user sits at, the first time after the launch or after an hour without one.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "server/core/principal.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

struct AppState;

// Whether a user of `role` arriving at `now` takes the snapshot first. The arriving
// connection is not in the session table yet; the user's other tabs count.
bool session_snapshot_due(const LiveWorld& world, Role role, std::chrono::steady_clock::time_point now);

// Takes "Session start" when due, before the user joins, so it holds the world as it was
// before this session. A failure is logged and counts as an attempt.
boost::asio::awaitable<void> take_session_snapshot_if_due(AppState& state, const Principal& joining, Role role);

}  // namespace kestu::server
