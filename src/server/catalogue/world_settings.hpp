#pragma once
// A world's catalogue entry and its members, changed by a server administrator: PATCH renames,
// archives or re-systems a world; PUT gives a user a role in it or ends the membership. The
// running world follows both changes at once.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/callers.hpp"
#include "server/db/role.hpp"
#include "server/http/handler.hpp"

namespace kestu::server {

struct AppState;

// The body of PATCH /worlds/{id}: each member absent or null leaves its setting as it is.
struct WorldPatch {
  std::optional<std::string> title;
  std::optional<std::string> system;
  std::optional<bool> archived;
};

// The body of PUT /worlds/{id}/members/{user}: no role ends the membership.
struct RoleBody {
  std::optional<Role> role;
};

// PATCH /api/worlds/{id}
boost::asio::awaitable<http::Reply> update_world_handler(AppState& state, http::Request& request, const Admin& admin,
                                                         WorldPatch patch);
// PUT /api/worlds/{id}/members/{user}
boost::asio::awaitable<http::Reply> set_member_role_handler(AppState& state, http::Request& request,
                                                            const Admin& admin, RoleBody body);

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::WorldPatch> {
  using T = kestu::server::WorldPatch;
  static constexpr std::string_view name = "WorldPatch";
  static constexpr auto fields = std::make_tuple(json::field("title", &T::title), json::field("system", &T::system),
                                                 json::field("archived", &T::archived));
};
template <>
struct kestu::json::Record<kestu::server::RoleBody> {
  using T = kestu::server::RoleBody;
  static constexpr std::string_view name = "RoleBody";
  static constexpr auto fields = std::make_tuple(json::field("role", &T::role));
};
