#include "server/accounts/auth_api.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/accounts/sign_in_pacing.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/db/user_role_json.hpp"
#include "server/state/app_state.hpp"
#include "server/http/client_address.hpp"
#include "server/http/json_body.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_json.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

// An admin's answer to a new account: the account and the path that lets its user join.
struct CreatedAccount {
  Account account;
  std::string path;
};

}  // namespace
}  // namespace kestu::server

namespace kestu::json {
// {"id","name","admin"}: one account, never its password hash.
KESTU_JSON_RECORD(kestu::server::Account, "Account", field("id", &T::id), field("name", &T::name),
                  field("admin", &T::admin));
KESTU_JSON_RECORD(kestu::server::CreatedAccount, "CreatedAccount", field("account", &T::account),
                  field("path", &T::path));
}  // namespace kestu::json

namespace kestu::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view wrong_login = "wrong name or password";
// Verified in place of a stored hash when the name is unknown (or has no password yet), with
// the parameters of every stored hash, so that the answer takes as long either way and its
// timing does not tell which names exist.
constexpr std::string_view unknown_user_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$a2VzdHVkdW1teXNhbHQwMQ$pP0ghDA1YqcQgLnshQfpb1eEhc3U+vaO1BeCkjNBY64";
constexpr std::string_view no_such_user = "no such user";
constexpr std::string_view invalid_invite = "invite link is invalid or already used";
constexpr std::string_view failed_sign_ins = "too many failed sign-ins; try again in {} second{}";

// A 429 answer with Retry-After, so that clients and proxies know when to come back.
http::Reply too_many(const ApiError& error, long retry_after) {
  http::Response response = http::error_response(error);
  response.headers.set("retry-after", std::to_string(retry_after));
  return std::unexpected(http::Refusal(std::move(response)));
}

http::Reply busy_or_failed(ApiError error) {
  if (error.status == 429) return too_many(error, retry_after_busy_seconds);
  return std::unexpected(http::Refusal(std::move(error)));
}

// Whom a sign-in's hash is charged to: the user of a valid session the request carries (a
// signed-in user switching accounts waits behind no stranger), otherwise a stranger at its address.
asio::awaitable<Principal> hashing_principal(AppState& state, const http::Request& request,
                                             const ClientAddressKey& address) {
  auto account = co_await session_user(state, request);
  if (!account) co_return stranger_at(address);
  co_return signed_in_user(std::move(account->id), address);
}

// {"user":{"id","name","role"},"path"}: a world user's new invitation.
std::string invite_answer_text(const MemberRow& user, std::string_view join_path) {
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("user");
  write_user_role(writer, user.user_id, user.user_name, user.role);
  writer.key("path");
  writer.string(join_path);
  writer.end_object();
  return out;
}

// The answer that signs a user in: a new session's cookie and the user's view.
asio::awaitable<http::Reply> signed_in_answer(AppState& state, const http::Request& request, Account account) {
  auto cookie = co_await start_session(state, account.id, request.over_https);
  if (!cookie) co_return std::unexpected(std::move(cookie).error());
  auto view = co_await me_view(state, std::move(account));
  if (!view) co_return std::unexpected(std::move(view).error());
  http::Response response = http::json_text_response(200, write_me(*view));
  http::add_set_cookie(response, std::move(*cookie));
  co_return response;
}

Account account_of(UserRow row) { return Account{std::move(row.id), std::move(row.name), row.admin}; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Signing in and out

asio::awaitable<http::Reply> login(AppState& state, http::Request& request, LoginBody wanted) {
  const ClientAddressKey address = http::client_address(request);
  auto& pacing = state.subsystems.get<SignInPacing>();
  // Paced before anything is read or hashed: a refused guess costs the server next to nothing.
  if (auto wait = sign_in_wait(pacing, wanted.name, address, pacing.clock()); wait > PacingClock::duration::zero()) {
    const long seconds = retry_after_seconds(wait);
    co_return too_many(api_error(429, fmt::format(failed_sign_ins, seconds, seconds == 1 ? "" : "s")), seconds);
  }
  std::optional<UserRow> user;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto found = TRY(user_by_name(db, wanted.name));
    user = std::move(found);
    return {};
  });
  CO_TRY(std::move(done));
  const bool known = user && user->pw_hash;
  // Chosen before the co_await: g++ 12 destroys a conditional's temporary twice inside one.
  std::string stored(unknown_user_hash);
  if (known) stored = *user->pw_hash;
  Principal caller = co_await hashing_principal(state, request, address);
  auto verified = co_await verify_password_off_thread(std::move(caller), std::move(wanted.password), std::move(stored));
  if (!verified) co_return busy_or_failed(std::move(verified).error());
  if (!*verified || !known) {
    note_failed_sign_in(pacing, wanted.name, address, pacing.clock());
    co_return std::unexpected(api_error(401, wrong_login));
  }
  note_signed_in(pacing, wanted.name, address);
  co_return co_await signed_in_answer(state, request, account_of(std::move(*user)));
}

asio::awaitable<http::Reply> join(AppState& state, http::Request& request, JoinBody wanted) {
  if (shared::count_scalars(wanted.password) < min_password_chars)
    co_return std::unexpected(api_error(400, "password must be at least 8 characters"));
  // Only an invitation's holder gets a hash: a made-up token is refused before any hashing,
  // and the hash is charged to the invited user, ahead of strangers.
  std::optional<std::string> invited;
  auto peeked = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    invited = TRY(invite_user(db, token_digest(wanted.token)));
    return {};
  });
  CO_TRY(std::move(peeked));
  if (!invited) co_return std::unexpected(api_error(404, invalid_invite));
  auto hashed = co_await hash_password_off_thread(signed_in_user(std::move(*invited), http::client_address(request)),
                                                  std::move(wanted.password));
  if (!hashed) co_return busy_or_failed(std::move(hashed).error());
  std::string hash = std::move(*hashed);

  // Taking the invitation and storing the password commit together: a failure uses up
  // nothing, and of two joins with one token exactly one finds the invitation.
  auto joined = co_await state.db.run([&](Database& db) -> ApiResult<UserRow> {
    auto transaction = TRY(begin_transaction(db, TransactionKind::immediate));
    auto user_id = TRY(take_invite(db, token_digest(wanted.token)));
    if (!user_id) return std::unexpected(api_error(404, invalid_invite));
    TRY(set_password_hash(db, *user_id, hash));
    auto row = TRY(user_by_id(db, *user_id));
    UserRow user = TRY(user_or_500(std::move(row)));
    TRY(commit(transaction));
    return user;
  });
  UserRow user = CO_TRY(std::move(joined));
  co_return co_await signed_in_answer(state, request, account_of(std::move(user)));
}

asio::awaitable<http::Reply> logout(AppState& state, http::Request& request) {
  auto token = http::cookie(request, session_cookie_name);
  if (token) {
    auto deleted = co_await state.db.run([&](Database& db) { return delete_session_row(db, token_digest(*token)); });
    CO_TRY(std::move(deleted));
  }
  http::Response response = http::empty_response(200);
  if (token) http::add_set_cookie(response, session_cookie_removal(unix_now()));
  co_return response;
}

asio::awaitable<http::Reply> me(AppState& state, http::Request&, const Account& account) {
  auto view = co_await me_view(state, account);
  co_return http::json_text_response(200, write_me(CO_TRY(std::move(view))));
}

// ---------------------------------------------------------------------------------------
// The server's accounts

asio::awaitable<http::Reply> list_accounts(AppState& state, http::Request&, const GmOrAdmin&) {
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto users = TRY(list_users(db));
    json::Writer writer{out};
    writer.begin_array();
    for (auto& user : users) json::write(writer, account_of(std::move(user)));
    writer.end_array();
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

asio::awaitable<http::Reply> create_account(AppState& state, http::Request&, const Admin&, NewAccount wanted) {
  std::string name = CO_TRY(check_user_name(wanted.name));
  CreatedUser created;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    created = TRY(create_user(db, name, wanted.admin));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(
      200, json::to_text(CreatedAccount{Account{created.id, name, wanted.admin}, std::move(created.join_path)}));
}

// ---------------------------------------------------------------------------------------
// The running world's users

asio::awaitable<http::Reply> list_world_users(AppState& state, http::Request&, const Gm& gm) {
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    TRY(check_still_running(state, gm.world_id));
    out = TRY(read_member_list_text(db, gm.world_id));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

asio::awaitable<http::Reply> create_world_user(AppState& state, http::Request&, const Gm& gm, NewUser wanted) {
  std::string name = CO_TRY(check_user_name(wanted.name));
  CreatedUser created;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    TRY(check_still_running(state, gm.world_id));
    created = TRY(create_user(db, name, false));
    TRY(set_member_role(db, gm.world_id, created.id, wanted.role));
    TRY(sync_live_members(state, db, gm.world_id));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(
      200,
      invite_answer_text(MemberRow{.user_id = created.id, .user_name = name, .role = wanted.role}, created.join_path));
}

asio::awaitable<http::Reply> reset_invite(AppState& state, http::Request& request, const Account& caller) {
  const std::string target_id(http::capture(request, "id"));
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    // Read while the server database is held, so the world cannot change before the answer.
    const auto world_id = running_world_id(state);
    auto row = TRY(user_by_id(db, target_id));
    if (!row) return std::unexpected(api_error(404, no_such_user));
    const UserRow& target = *row;

    std::optional<Role> target_role;
    if (world_id) {
      auto role = TRY(member_role(db, *world_id, target_id));
      target_role = role;
    }

    if (!caller.admin) {
      bool allowed = false;
      if (world_id) {
        auto caller_role = TRY(member_role(db, *world_id, caller.id));
        allowed = caller_role == Role::gm && target_role && !target.admin;
      }
      if (allowed) {
        // Never a GM of any world: a failed look-up refuses with 500 rather than letting
        // the reset through.
        auto worlds = TRY(list_worlds(db));
        for (const auto& world : worlds) {
          auto role = TRY(member_role(db, world.id, target_id));
          if (role == Role::gm || role == Role::assistant_gm) {
            allowed = false;
            break;
          }
        }
      }
      if (!allowed) return std::unexpected(forbidden("you cannot reset this user's password"));
    }

    std::string token = TRY(new_hex_token());
    TRY(insert_invite(db, token_digest(token), target_id));
    out = invite_answer_text(
        MemberRow{.user_id = target.id, .user_name = target.name, .role = target_role.value_or(Role::player)},
        std::string(join_path_prefix) + token);
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

asio::awaitable<http::Reply> set_user_role(AppState& state, http::Request& request, const Gm& gm, RoleBody wanted) {
  const std::string target_id(http::capture(request, "id"));
  if (target_id == gm.user_id) co_return std::unexpected(api_error(400, "you cannot change your own role"));
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    TRY(check_still_running(state, gm.world_id));
    auto row = TRY(user_by_id(db, target_id));
    if (!row) return std::unexpected(api_error(404, no_such_user));
    TRY(set_member_role(db, gm.world_id, target_id, wanted.role));
    TRY(sync_live_members(state, db, gm.world_id));
    out = TRY(read_member_list_text(db, gm.world_id));
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

namespace {

// Signing in and joining (the first administrator's too) are what strangers may send a body to:
// a name or a token and a password, far below this. A smaller limit than other routes' keeps
// what an unknown caller makes the server hold small.
constexpr std::uint64_t sign_in_body_limit = 64 * 1024;

constexpr GatedRoute account_route_table[] = {
    route<login>("POST", "/api/login", Gate::none, Rights::before_input, http::BodyLimit::of(sign_in_body_limit)),
    route<join>("POST", "/api/join", Gate::none, Rights::before_input, http::BodyLimit::of(sign_in_body_limit)),
    route<logout>("POST", "/api/logout", Gate::none),
    route<me>("GET", "/api/me", Gate::signed_in),
    route<list_world_users>("GET", "/api/users", Gate::gm),
    route<create_world_user>("POST", "/api/users", Gate::gm),
    route<set_user_role>("PUT", "/api/users/{id}", Gate::gm),
    route<reset_invite>("POST", "/api/users/{id}/invite", Gate::signed_in),
    route<list_accounts>("GET", "/api/accounts", {Gate::gm_or_admin, "GM only"}),
    route<create_account>("POST", "/api/accounts", Gate::admin, Rights::after_input),
};

}  // namespace

std::span<const GatedRoute> account_routes() { return account_route_table; }

}  // namespace kestu::server
