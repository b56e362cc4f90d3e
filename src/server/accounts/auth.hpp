#pragma once
// Accounts: user names, invitations, Argon2id password hashes, login sessions in the
// `kestu_session` cookie, and the three gates every route puts in front of its work
// (signed in, member of the running world, GM of the running world).
//
// Session and invitation tokens reach the browser as they are; the database keeps only
// their SHA-256 (`token_digest`). Nothing here caches: every gate reads the session, the user
// and the role afresh, so a logout or a role change holds from the next request on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/core/api_error.hpp"
#include "server/core/principal.hpp"
#include "server/http/handler.hpp"
#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"

namespace kestu::server {

struct AppState;

// ---------------------------------------------------------------------------------------
// Users, tokens and passwords

inline constexpr std::size_t max_user_name_chars = 64;
inline constexpr std::size_t min_password_chars = 8;
inline constexpr std::string_view join_path_prefix = "/join/";
inline constexpr std::string_view first_admin_name = "Gamemaster";

// A user as the gates and lists carry it: never the password hash.
struct Account {
  std::string id;
  std::string name;
  bool admin = false;
};

// The requested name without White_Space at either end, 1–64 characters;
// 400 "name must be 1–64 characters" otherwise.
ApiResult<std::string> check_user_name(std::string_view requested);

struct CreatedUser {
  std::string id;
  std::string join_path;  // "/join/" + the first invitation's token
};

// A new user without a password and its first invitation. The caller holds the
// server database (a job of db.run) and passes a name from check_user_name. 409 "a user with that name
// exists" (ASCII letter case ignored), 500 for a database failure.
ApiResult<CreatedUser> create_user(Database& db, std::string_view name, bool admin);

// Argon2id v19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte output, as a PHC string.
// 500 "rng failure" when no salt can be had, 500 with the library's text for other failures.
// Slow on purpose: call it through hash_password_off_thread from request code.
ApiResult<std::string> hash_password(std::string_view password);

// Whether the password matches a stored PHC string, with the parameters the string names.
// Anything that is not a well-formed Argon2 PHC string gives false, never an error.
bool verify_password(std::string_view password, std::string_view stored);

// The two above on the password lane (accounts/password_lane.hpp), charged to `caller` and
// holding no lock. 429 "too many sign-ins at once; try again in a moment" when the lane
// refuses the job; the answer then carries Retry-After (retry_after_busy_seconds).
inline constexpr long retry_after_busy_seconds = 1;
boost::asio::awaitable<ApiResult<std::string>> hash_password_off_thread(Principal caller, std::string password);
boost::asio::awaitable<ApiResult<bool>> verify_password_off_thread(Principal caller, std::string password,
                                                                   std::string stored);

// The first start's administrator: on an empty server database the administrator
// "Gamemaster" and its invitation; while that single administrator has no password yet, one
// more invitation each start. Gives the join path to print, or none. Database failures are
// returned as their 500 answer.
ApiResult<std::optional<std::string>> bootstrap_admin(AppState& state);

// ---------------------------------------------------------------------------------------
// Sessions and gates

inline constexpr std::string_view session_cookie_name = "kestu_session";
// Twenty years of 365 days.
inline constexpr std::int64_t session_cookie_max_age = 630720000;

// What the member and GM gates yield: the caller and its role in the world the role was
// read for. Handlers act on that world only while it is still the running one.
struct MemberContext {
  std::string user_id;
  std::string name;
  Role role = Role::player;
  std::string world_id;
};

// The signed-in user's view of the server: the running world as held in memory and the
// user's role there (read from the database at the time of the call).
struct MeView {
  Account account;
  std::optional<WorldRow> world;
  std::optional<Role> role;
};

// The `set-cookie` values that sign in (a new session token) and sign out, for a moment
// given in seconds since 1970. A sign-in over HTTPS marks the cookie Secure, so that the
// browser never sends the token in clear to a plain HTTP listener on the same host.
std::string session_cookie(std::string_view token, std::int64_t now, bool over_https);
std::string session_cookie_removal(std::int64_t now);

// Makes a session row for the user and gives the `set-cookie` value that carries its token.
// A failure leaves neither row nor cookie.
boost::asio::awaitable<ApiResult<std::string>> start_session(AppState& state, std::string user_id, bool over_https);

// 401 "not signed in" without the cookie, 401 "session expired" when its token has no
// session, 401 "user removed" when the session's user is gone, 500 for the database.
boost::asio::awaitable<ApiResult<Account>> session_user(AppState& state, const http::Request& request);

// For an account that has passed the signed-in gate: 409 "no game in session" when no world
// runs and 403 "you are not a member of this game" without a role there (administrators too).
boost::asio::awaitable<ApiResult<MemberContext>> member_of_running_world(AppState& state, Account account);

// For a member that has passed the member gate: 403 "GM only" for every role but gm. The world
// is the one the role was read for; it is not read again (see check_still_running).
ApiResult<void> check_gm(const MemberContext& member);

ApiError forbidden(std::string_view message);

// The running world's id, or none; takes the running-world lock (blocking) for the copy only:
// call it from a job of db.run. Its answer holds until that job ends (launch and stop take
// the server database first).
std::optional<std::string> running_world_id(AppState& state);

// 409 "no game in session" unless `world_id` is still the running world. Call it from the job
// of db.run that does the work it guards.
ApiResult<void> check_still_running(AppState& state, std::string_view world_id);

boost::asio::awaitable<ApiResult<MeView>> me_view(AppState& state, Account account);

// {"id","name","admin","world","role"} in this order; world and role may be null.
std::string write_me(const MeView& view);

}  // namespace kestu::server

template <>
struct kestu::json::Enum<kestu::server::Role> {
  static constexpr std::array names{
      std::pair{kestu::server::Role::observer, std::string_view{"observer"}},
      std::pair{kestu::server::Role::player, std::string_view{"player"}},
      std::pair{kestu::server::Role::assistant_gm, std::string_view{"assistant_gm"}},
      std::pair{kestu::server::Role::gm, std::string_view{"gm"}},
  };
};
