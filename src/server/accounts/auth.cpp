/*
 * Turns passwords and random tokens into stored hashes and digests, and uses those to tell who is
 * calling. A new user starts with an invitation and no password; a sign-in inserts a session whose
 * token travels in the cookie. On later requests session_user turns that cookie into an Account,
 * member_of_running_world adds the world and role, and check_gm tests the role. The running world
 * can change between those steps and the handler's own database job, so that job calls
 * check_still_running.
 */
#include "server/accounts/auth.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include <argon2.h>
#include <malloc.h>
#include <fmt/format.h>

#include "platform/random.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/accounts/password_lane.hpp"
#include "server/http/static_files.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_json.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

// Argon2id parameters of every new hash (verification reads them from the stored string).
constexpr std::uint32_t argon2_passes = 2;
constexpr std::uint32_t argon2_memory_kib = 19456;
constexpr std::uint32_t argon2_lanes = 1;
constexpr std::size_t argon2_salt_bytes = 16;
constexpr std::size_t argon2_output_bytes = 32;

// Blocks at least this large are mapped apart from the heap and given back to the system when
// freed: each hash's 19 MiB block, among them. Left to itself the allocator raises this bound past
// the size of the first such block it frees, and every later hash then keeps its block in the
// heap of the lane's thread that ran it, where trimming never reaches.
constexpr int mapped_block_bytes = 16 * 1024 * 1024;
// 19456 KiB is 19922944 bytes, above the bound of 16777216. Lowering the memory parameter below
// 16384 KiB would put the hash blocks back in the heap, so the build stops instead.
static_assert(argon2_memory_kib * 1024ull >= mapped_block_bytes);

// Before the first hash, once for the whole program (a setting of the allocator's).
void give_back_hash_memory() {
  // The static's initialiser runs once, even when several threads arrive together. Setting the
  // threshold explicitly also stops the allocator from adjusting it by itself.
  static const bool fixed = ::mallopt(M_MMAP_THRESHOLD, mapped_block_bytes) == 1;
  (void)fixed;
}

// The lane's jobs: plain functions, their texts moved in. A job that throws (out of memory)
// answers 500 with the runtime's description rather than ending the lane's thread.
template <class Result, class Work>
ApiResult<Result> caught(Work work) {
  try {
    return work();
  } catch (const std::exception& error) {
    return std::unexpected(api_error(500, error.what()));
  }
}
ApiResult<std::string> hash_job(const std::string& password) {
  return caught<std::string>([&] { return hash_password(password); });
}
ApiResult<bool> verify_job(const std::string& password, const std::string& stored) {
  return caught<bool>([&]() -> ApiResult<bool> { return verify_password(password, stored); });
}

ApiError sign_ins_busy() { return api_error(429, "too many sign-ins at once; try again in a moment"); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Users, tokens and passwords

ApiResult<std::string> check_user_name(std::string_view requested) {
  std::string_view trimmed = shared::trim_white_space(requested);
  // Counted after trimming, so a name of nothing but white space has length 0 and is refused.
  std::size_t length = shared::count_scalars(trimmed);
  if (length < 1 || length > max_user_name_chars) return std::unexpected(api_error(400, "name must be 1–64 characters"));
  return std::string(trimmed);
}

ApiResult<CreatedUser> create_user(Database& db, std::string_view name, bool admin) {
  // The lookup and the insert below are separate steps; the caller's hold on the database keeps
  // another user of the same name from coming between them.
  auto existing = TRY(user_by_name(db, name));
  if (existing) return std::unexpected(api_error(409, "a user with that name exists"));
  std::string id = TRY(new_random_id());
  TRY(insert_user(db, id, name, admin));
  std::string token = TRY(new_hex_token());
  // Only the digest is stored. The token itself leaves in the returned join path and cannot be
  // recovered from the database afterwards.
  TRY(insert_invite(db, token_digest(token), id));
  return CreatedUser{std::move(id), std::string(join_path_prefix) + token};
}

ApiResult<std::string> hash_password(std::string_view password) {
  // A fresh salt for each hash, so the same password hashed twice gives different strings.
  std::array<std::byte, argon2_salt_bytes> salt;
  if (!platform::random_bytes(salt)) return std::unexpected(api_error(500, "rng failure"));
  give_back_hash_memory();
  // The length includes the terminating NUL that the library writes.
  std::string encoded(argon2_encodedlen(argon2_passes, argon2_memory_kib, argon2_lanes, argon2_salt_bytes,
                                        argon2_output_bytes, Argon2_id),
                      '\0');
  int status = argon2id_hash_encoded(argon2_passes, argon2_memory_kib, argon2_lanes, password.data(), password.size(),
                                     salt.data(), salt.size(), argon2_output_bytes, encoded.data(), encoded.size());
  if (status != ARGON2_OK) return std::unexpected(api_error(500, argon2_error_message(status)));
  // Cuts the buffer at the NUL. Left in, it would make verify_password refuse the stored hash.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view stored) {
  // The variant comes from the string itself, as every other parameter does.
  argon2_type type;
  // The closing "$" keeps the prefixes apart: "$argon2i$" does not match a string that begins
  // "$argon2id$", so the order of these tests does not matter.
  if (stored.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (stored.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (stored.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    return false;
  // The library reads a C string and would stop at the NUL, so a valid hash followed by a NUL and
  // other bytes would pass as that hash.
  if (stored.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, which the library's C interface requires.
  const std::string encoded(stored);
  give_back_hash_memory();
  // The library decodes the PHC string, recomputes with its parameters, salt and output
  // length, and compares in constant time; every failure is a mismatch.
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

asio::awaitable<ApiResult<std::string>> hash_password_off_thread(Principal caller, std::string password) {
  auto [ran, hashed] = co_await on_password_lane(password_lane(), caller, &hash_job, std::move(password));
  // When the lane refused the job there is no hash to hand on, so this is tested before the result
  // is used.
  if (!ran) co_return std::unexpected(sign_ins_busy());
  co_return std::move(hashed);
}

asio::awaitable<ApiResult<bool>> verify_password_off_thread(Principal caller, std::string password,
                                                            std::string stored) {
  auto [ran, verified] =
      co_await on_password_lane(password_lane(), caller, &verify_job, std::move(password), std::move(stored));
  if (!ran) co_return std::unexpected(sign_ins_busy());
  co_return std::move(verified);
}

// Holds the database from the count to the last insert, so no other user of it can add an account
// between the check and the invitation.
ApiResult<std::optional<std::string>> bootstrap_admin(AppState& state) {
  auto held = state.db.hold();
  Database& db = held.connection;
  auto invite_for = [&](const std::string& user_id) -> ApiResult<std::optional<std::string>> {
    std::string token = TRY(new_hex_token());
    TRY(insert_invite(db, token_digest(token), user_id));
    return std::string(join_path_prefix) + token;
  };

  auto count = TRY(count_users(db));
  if (count == 0) {
    std::string id = TRY(new_random_id());
    TRY(insert_user(db, id, first_admin_name, true));
    return invite_for(id);
  }

  auto users = TRY(list_users(db));
  // A second user, or a single one who is not an administrator, ends the renewals, even if the
  // first administrator never set a password.
  if (users.size() != 1 || !users.front().admin) return std::optional<std::string>{};
  auto row = TRY(user_by_id(db, users.front().id));
  // Once a password is set, a restart issues no further invitation.
  if (!row || row->pw_hash) return std::optional<std::string>{};
  return invite_for(row->id);
}

// ---------------------------------------------------------------------------------------
// Sessions and gates

std::string session_cookie(std::string_view token, std::int64_t now, bool over_https) {
  // Max-Age and Expires state the same moment, one as a duration and one as a date, for clients
  // that read only one of them. HttpOnly keeps the token from page scripts.
  return fmt::format("{}={}; HttpOnly; SameSite=Lax; Path=/; Max-Age={}; Expires={}{}", session_cookie_name, token,
                     session_cookie_max_age, http::http_date(now + session_cookie_max_age),
                     over_https ? "; Secure" : "");
}

std::string session_cookie_removal(std::int64_t now) {
  constexpr std::int64_t one_year = 365 * 24 * 60 * 60;
  // A browser replaces a cookie only when name, domain and path agree, so Path=/ must stay the
  // same as in session_cookie. The date a year back counts as past even on a client whose clock
  // runs months behind.
  return fmt::format("{}=; Path=/; Max-Age=0; Expires={}", session_cookie_name, http::http_date(now - one_year));
}

asio::awaitable<ApiResult<std::string>> start_session(AppState& state, std::string user_id, bool over_https) {
  const std::string token = CO_TRY(new_hex_token());
  // The job borrows token and user_id by reference; both live in this coroutine's frame, which
  // lasts until the awaited job is done.
  auto inserted = co_await state.db.run([&](Database& db) { return insert_session(db, token_digest(token), user_id); });
  // A failed insert returns here, before a cookie is made for a session that does not exist.
  CO_TRY(std::move(inserted));
  co_return session_cookie(token, unix_now(), over_https);
}

asio::awaitable<ApiResult<Account>> session_user(AppState& state, const http::Request& request) {
  auto token = http::cookie(request, session_cookie_name);
  if (!token) co_return std::unexpected(api_error(401, "not signed in"));
  // The session and its user are read in one job, and the cookie's token is digested first because
  // sessions are stored under the digest.
  co_return co_await state.db.run([&](Database& db) -> ApiResult<Account> {
    auto user_id = TRY(session_user_id(db, token_digest(*token)));
    if (!user_id) return std::unexpected(api_error(401, "session expired"));
    auto row = TRY(user_by_id(db, *user_id));
    if (!row) return std::unexpected(api_error(401, "user removed"));
    return Account{std::move(row->id), std::move(row->name), row->admin};
  });
}

std::optional<std::string> running_world_id(AppState& state) {
  auto hold = state.live_mutex.lock_blocking();
  if (!state.live) return std::nullopt;
  return state.live->world.id;
}

ApiResult<void> check_still_running(AppState& state, std::string_view world_id) {
  auto running = running_world_id(state);
  // Another world running counts the same as none: a member admitted to world A is refused once B
  // has replaced it, rather than acting on B with the role held in A.
  if (!running || *running != world_id) return std::unexpected(no_game_in_session());
  return {};
}

asio::awaitable<ApiResult<MemberContext>> member_of_running_world(AppState& state, Account account) {
  co_return co_await state.db.run([&](Database& db) -> ApiResult<MemberContext> {
    // Read inside the job, so the world cannot change between this and the role lookup. The order
    // is database first, then the running-world lock; code that took them the other way round
    // could deadlock with this.
    auto world_id = running_world_id(state);
    if (!world_id) return std::unexpected(no_game_in_session());
    auto role = TRY(member_role(db, *world_id, account.id));
    if (!role) return std::unexpected(api_error(403, "you are not a member of this game"));
    return MemberContext{std::move(account.id), std::move(account.name), *role, std::move(*world_id)};
  });
}

ApiResult<void> check_gm(const MemberContext& member) {
  // An assistant_gm is refused as well. The role is the one read by the member gate, so a change
  // since then is not seen here.
  if (member.role != Role::gm) return std::unexpected(forbidden("GM only"));
  return {};
}

ApiError forbidden(std::string_view message) { return api_error(403, message); }

asio::awaitable<ApiResult<MeView>> me_view(AppState& state, Account account) {
  co_return co_await state.db.run([&](Database& db) -> ApiResult<MeView> {
    // The account is moved into the view, so the code below reads view.account and no longer the
    // parameter.
    MeView view{std::move(account), std::nullopt, std::nullopt};
    {
      // The inner block releases the running-world lock before the role query, so nobody waits for
      // that lock while the database works.
      auto hold_live = state.live_mutex.lock_blocking();
      if (state.live) view.world = state.live->world;
    }
    if (view.world) {
      auto role = TRY(member_role(db, view.world->id, view.account.id));
      // Unlike the member gate, a missing role is no error here: a user who is not a member sees
      // the world with a null role.
      view.role = role;
    }
    return view;
  });
}

std::string write_me(const MeView& view) {
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("id");
  writer.string(view.account.id);
  writer.key("name");
  writer.string(view.account.name);
  writer.key("admin");
  writer.boolean(view.account.admin);
  writer.key("world");
  if (view.world)
    write_world_row(writer, *view.world);
  else
    writer.null();
  // In a view from me_view the role is looked up only when a world runs, so a null world comes
  // with a null role.
  writer.key("role");
  if (view.role)
    writer.string(role_wire_name(*view.role));
  else
    writer.null();
  writer.end_object();
  return out;
}

}  // namespace kestu::server
