#pragma once
// The world catalogue's list and life-cycle routes: list the worlds, create one, launch one,
// stop the running one, list a world's members. Every route is for server administrators.
//
// The administrator gate runs before each handler; creating a world reads its body before the
// gate tests the administrator flag, so a malformed body is refused before a missing right.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/core/api_error.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/http/handler.hpp"
#include "server/db/server_records.hpp"
#include "server/state/world_json.hpp"

namespace kestu::server {

// The body of POST /worlds (also as an array of two to four values in this order).
struct NewWorld {
  std::string title;
  std::string system;
  std::optional<std::string> ruleset;
  std::optional<std::vector<std::string>> packs;
};

inline constexpr std::size_t max_world_title_chars = 100;

// The title trimmed of white space at both ends, 1–100 characters;
// 400 "title must be 1–100 characters" otherwise.
ApiResult<std::string> checked_world_title(std::string_view title);

// One element of the world list: the world's members, then `active` and `players`.
struct WorldListEntry {
  WorldRow world;
  bool active = false;
  std::size_t players = 0;
};
std::string world_list_text(const std::vector<WorldListEntry>& entries);

// GET /api/worlds
boost::asio::awaitable<http::Reply> list_worlds_handler(AppState& state, http::Request& request, const Admin& admin);
// POST /api/worlds
boost::asio::awaitable<http::Reply> create_world_handler(AppState& state, http::Request& request, const Admin& admin,
                                                         NewWorld wanted);
// POST /api/worlds/{id}/launch
boost::asio::awaitable<http::Reply> launch_world_handler(AppState& state, http::Request& request, const Admin& admin);
// POST /api/worlds/stop
boost::asio::awaitable<http::Reply> stop_world_handler(AppState& state, http::Request& request, const Admin& admin);
// GET /api/worlds/{id}/members
boost::asio::awaitable<http::Reply> world_members_handler(AppState& state, http::Request& request,
                                                          const Admin& admin);

// The catalogue's routes with their gates: the world routes above and the game-system
// listing and content offers (systems_api.hpp), snapshots (snapshots.hpp), branches
// (branches.hpp) and world settings and members (world_settings.hpp).
std::span<const GatedRoute> catalogue_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::NewWorld> {
  using T = kestu::server::NewWorld;
  static constexpr std::string_view name = "NewWorld";
  static constexpr auto fields = std::make_tuple(json::required("title", &T::title), json::required("system", &T::system),
                                                 json::field("ruleset", &T::ruleset), json::field("packs", &T::packs));
};
