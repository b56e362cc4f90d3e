#pragma once
// The GM's snapshots of the running world: list, take, delete, restore; and the exchange of
// a running world's database that a restore and a branch promotion share.

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/http/handler.hpp"

namespace kestu::server {

struct AppState;

// The body of POST /snapshots.
struct NewSnapshot {
  std::string name;
};

inline constexpr std::string_view restored_reason = "the world was restored to a snapshot";

// Replaces the running world's database by the snapshot's copy and launches the world again.
// 409 "no game in session"; 404 "no such snapshot" (none, or another world's); 404 "the
// snapshot's file is missing". A safety snapshot "Before restoring “name”" is taken first.
boost::asio::awaitable<ApiResult<WorldRow>> restore_snapshot(AppState& state, std::string snapshot_id);

// Launches the world with no lock held, then marks the session-start snapshot as taken, so
// that the next GM to join does not cause one at once.
boost::asio::awaitable<ApiResult<WorldRow>> relaunch_world(AppState& state, std::string world_id);

// GET /api/snapshots
boost::asio::awaitable<http::Reply> list_snapshots_handler(AppState& state, http::Request& request,
                                                           const Gm& gm);
// POST /api/snapshots
boost::asio::awaitable<http::Reply> create_snapshot_handler(AppState& state, http::Request& request,
                                                            const Gm& gm, NewSnapshot wanted);
// DELETE /api/snapshots/{id}
boost::asio::awaitable<http::Reply> delete_snapshot_handler(AppState& state, http::Request& request,
                                                            const Gm& gm);
// POST /api/snapshots/{id}/restore
boost::asio::awaitable<http::Reply> restore_snapshot_handler(AppState& state, http::Request& request,
                                                             const Gm& gm);

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::NewSnapshot> {
  using T = kestu::server::NewSnapshot;
  static constexpr std::string_view name = "NewSnapshot";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name));
};
