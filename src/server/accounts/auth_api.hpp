#pragma once
// The account routes under /api: signing in and out (login, join, logout, me), the server's
// accounts (list, create), and the running world's users (list, create, new invitation,
// role). Each route's gate runs before its body is read, except that creating an account reads
// its body before it tests the administrator flag.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/http/handler.hpp"

namespace kestu::server {

struct LoginBody {
  std::string name;
  std::string password;
};

struct JoinBody {
  std::string token;
  std::string password;
};

struct NewAccount {
  std::string name;
  bool admin = false;
};

struct NewUser {
  std::string name;
  Role role = Role::player;
};

// A role, or none to take the user out of the world (also when the member is missing).
struct RoleBody {
  std::optional<Role> role;
};

// POST /api/login, POST /api/join, POST /api/logout, GET /api/me. Login is paced by its
// failures (accounts/sign_in_pacing.hpp) and both hash on the password lane; either refusal is
// 429 with Retry-After. A join with a token that names no invitation is refused before hashing.
boost::asio::awaitable<http::Reply> login(AppState& state, http::Request& request, LoginBody wanted);
boost::asio::awaitable<http::Reply> join(AppState& state, http::Request& request, JoinBody wanted);
boost::asio::awaitable<http::Reply> logout(AppState& state, http::Request& request);
boost::asio::awaitable<http::Reply> me(AppState& state, http::Request& request, const Account& account);

// GET /api/accounts: administrators and the running world's GM; POST /api/accounts
boost::asio::awaitable<http::Reply> list_accounts(AppState& state, http::Request& request, const GmOrAdmin& caller);
boost::asio::awaitable<http::Reply> create_account(AppState& state, http::Request& request, const Admin& admin,
                                                   NewAccount wanted);

// GET /api/users, POST /api/users, PUT /api/users/{id}, and POST /api/users/{id}/invite (for
// administrators, and the running world's GM for its non-GM, non-administrator users)
boost::asio::awaitable<http::Reply> list_world_users(AppState& state, http::Request& request, const Gm& gm);
boost::asio::awaitable<http::Reply> create_world_user(AppState& state, http::Request& request, const Gm& gm,
                                                      NewUser wanted);
boost::asio::awaitable<http::Reply> set_user_role(AppState& state, http::Request& request, const Gm& gm,
                                                  RoleBody wanted);
boost::asio::awaitable<http::Reply> reset_invite(AppState& state, http::Request& request, const Account& caller);

// The account routes with their gates.
std::span<const GatedRoute> account_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::LoginBody> {
  using T = kestu::server::LoginBody;
  static constexpr std::string_view name = "LoginBody";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::required("password", &T::password));
};
template <>
struct kestu::json::Record<kestu::server::JoinBody> {
  using T = kestu::server::JoinBody;
  static constexpr std::string_view name = "JoinBody";
  static constexpr auto fields =
      std::make_tuple(json::required("token", &T::token), json::required("password", &T::password));
};
template <>
struct kestu::json::Record<kestu::server::NewAccount> {
  using T = kestu::server::NewAccount;
  static constexpr std::string_view name = "NewAccount";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::field("admin", &T::admin));
};
template <>
struct kestu::json::Record<kestu::server::NewUser> {
  using T = kestu::server::NewUser;
  static constexpr std::string_view name = "NewUser";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::required("role", &T::role));
};
template <>
struct kestu::json::Record<kestu::server::RoleBody> {
  using T = kestu::server::RoleBody;
  static constexpr std::string_view name = "RoleBody";
  static constexpr auto fields = std::make_tuple(json::field("role", &T::role));
};
