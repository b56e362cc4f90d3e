#pragma once
// The account routes under /api: signing in and out (login, join, logout, me), the server's
// accounts (list, create), and the running world's users (list, create, new invitation,
// role). Each route runs its gate before it reads its body.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/auth.hpp"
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

// POST /api/login, POST /api/join, POST /api/logout, GET /api/me
boost::asio::awaitable<http::Reply> login(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> join(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> logout(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> me(std::shared_ptr<AppState> state, http::Request& request);

// GET /api/accounts, POST /api/accounts
boost::asio::awaitable<http::Reply> list_accounts(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> create_account(std::shared_ptr<AppState> state, http::Request& request);

// GET /api/users, POST /api/users, POST /api/users/{id}/invite, PUT /api/users/{id}
boost::asio::awaitable<http::Reply> list_world_users(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> create_world_user(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> reset_invite(std::shared_ptr<AppState> state, http::Request& request);
boost::asio::awaitable<http::Reply> set_user_role(std::shared_ptr<AppState> state, http::Request& request);

// The handler of an account route by its name in the route table; none for other names.
std::optional<http::Handler> account_handler_named(std::string_view name);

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
