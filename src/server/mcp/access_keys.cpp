/*
 * Lets users manage their access keys over HTTP and turns a request's Bearer key into the identity
 * a tool call acts under. A key's text leaves the server once, in the reply that creates it;
 * afterwards a presented key is hashed and matched by digest. For a tool call, key_user yields the
 * user that open_ai_session then ties to the running world and a role there. Before AI changes, a
 * marker in the shared state, guarded by its own mutex, decides whether that world still needs a
 * snapshot.
 */
#include "server/mcp/access_keys.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "assets/store.hpp"
#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/core/named_logger.hpp"
#include "server/accounts/auth.hpp"
#include "server/db/server_db.hpp"
#include "server/http/json_body.hpp"
#include "server/mcp/key_activity.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

struct NewKey {
  std::string name;
};

}  // namespace kestu::server

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::NewKey, "NewKey", required("name", &T::name));
// A key as its owner sees it: never its hash; a key never used has null for `last_used`.
KESTU_JSON_RECORD(kestu::server::AccessKey, "AccessKey", field("id", &T::id), field("user_id", &T::user_id),
                  field("name", &T::name), field("created", &T::created), field("last_used", &T::last_used));
}

namespace kestu::server {

namespace {

constexpr std::string_view no_game_running_text = "no game is running in Kestu: the GM must launch the world first";
constexpr std::string_view not_a_member_text = "your account isn't a member of the running world";
// The 60 here and the 20 below repeat max_key_name_chars and max_keys_per_user by hand, so a
// changed limit needs its text changed too.
constexpr std::string_view key_name_text = "a key's name must be 1–60 characters";
constexpr std::string_view too_many_keys_text = "you have 20 keys already: revoke one first";
constexpr std::string_view no_such_key_text = "no such key";

boost::asio::awaitable<http::Reply> list_keys_handler(AppState& state, http::Request&, const Account& account) {
  auto read = co_await state.db.run([&](Database& db) { return list_access_keys(db, account.id); });
  const auto keys = CO_TRY(std::move(read));
  co_return http::json_text_response(200, json::to_text(keys));
}

// Replies with the key's public fields plus its secret in one flat object. The table keeps only
// the digest, so a lost secret can't be shown again, only replaced by a new key.
boost::asio::awaitable<http::Reply> create_key_handler(AppState& state, http::Request&, const Account& account,
                                                       NewKey wanted) {
  std::string name(shared::trim_white_space(wanted.name));
  // Counts Unicode scalars after trimming, not bytes: 60 letters of two bytes each still fit,
  // while a name of spaces alone has length 0 and is refused.
  std::size_t length = shared::count_scalars(name);
  if (length < 1 || length > max_key_name_chars) co_return std::unexpected(http::Refusal(api_error(400, key_name_text)));
  // The count and the insert share one database job, so the limit is checked against the same
  // table the new key goes into. With 19 keys the 20th is made; with 20 the request gets a 400.
  auto created = co_await state.db.run([&](Database& db) -> ApiResult<std::pair<AccessKey, std::string>> {
    auto existing = TRY(list_access_keys(db, account.id));
    if (existing.size() >= max_keys_per_user) return std::unexpected(api_error(400, too_many_keys_text));
    std::string secret = std::string(access_key_prefix) + TRY(new_hex_token());
    std::string id = TRY(new_random_id());
    AccessKey key{std::move(id), account.id, name, unix_now(), std::nullopt};
    // The digest covers the whole secret, prefix included, because key_user hashes the Bearer text
    // as it was sent.
    TRY(insert_access_key(db, key, key_hash(secret)));
    return std::pair{std::move(key), std::move(secret)};
  });
  const auto [key, secret] = CO_TRY(std::move(created));
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  json::write_members(writer, key);
  writer.key("secret");
  writer.string(secret);
  writer.end_object();
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> revoke_key_handler(AppState& state, http::Request& request, const Account& account) {
  std::string key_id(http::capture(request, "id"));
  // Passing the account's id limits the delete to the caller's own keys; someone else's key id
  // gets the same 404 as an unknown one.
  auto deleting = co_await state.db.run([&](Database& db) { return delete_access_key(db, key_id, account.id); });
  const bool deleted = CO_TRY(std::move(deleting));
  if (!deleted) co_return std::unexpected(http::Refusal(api_error(404, no_such_key_text)));
  co_return http::json_text_response(200, "null");
}

constexpr GatedRoute access_key_route_table[] = {
    route<list_keys_handler>("GET", "/api/keys", Gate::signed_in),
    route<create_key_handler>("POST", "/api/keys", Gate::signed_in),
    route<key_activity>("GET", "/api/keys/activity", Gate::gm),
    route<revoke_key_handler>("DELETE", "/api/keys/{id}", Gate::signed_in),
};

}  // namespace

std::string key_hash(std::string_view key_text) { return assets::hash_hex(assets::sha256_of(key_text)); }

// Gives the text after the scheme without outer spaces and tabs: "Bearer  abc " yields "abc". Only
// the two spellings below pass, so "BEARER abc" yields none. A header with nothing after the
// scheme yields an empty string rather than none.
std::optional<std::string> bearer_key(std::string_view authorization) {
  for (char c : authorization) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  // Seven is the length of "Bearer " with its space; the check also keeps substr(7) below within
  // range, since it throws past the end.
  if (authorization.size() < 7) return std::nullopt;
  std::string_view scheme = authorization.substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
  std::string_view rest = authorization.substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return std::string(rest);
}

// Separates two outcomes: an empty optional for a missing, malformed or unknown key, and an error
// when the database fails. Lookup, stamp and user name are handled in one database job.
boost::asio::awaitable<ApiResult<std::optional<KeyUser>>> key_user(AppState& state, const http::Headers& headers) {
  auto authorization = headers.get("authorization");
  if (!authorization) co_return std::nullopt;
  auto key_text = bearer_key(*authorization);
  if (!key_text) co_return std::nullopt;
  std::string hash = key_hash(*key_text);
  co_return co_await state.db.run([&](Database& db) -> ApiResult<std::optional<KeyUser>> {
    std::optional<AccessKey> key = TRY(access_key_row_by_hash(db, hash));
    if (!key) return std::nullopt;
    if (auto marked = mark_access_key_used(db, key->id, unix_now()); !marked)
      named_logger("kestu_server")
          ->warn("could not record the use of access key {}: {}", key->id, marked.error().message);
    // The stamp comes before this lookup, so a key whose user row is gone is still marked used
    // although no user is returned.
    auto user = TRY(user_by_id(db, key->user_id));
    if (!user) return std::nullopt;
    return KeyUser{std::move(*key), user->name};
  });
}

boost::asio::awaitable<ApiResult<AiSession>> open_ai_session(AppState& state, const KeyUser& user) {
  // The member gate's check reads the running world and the role in one database job, so the
  // role belongs to the world that runs; its 409 and 403 are worded here for an agent.
  // The account is made on its own line: g++ 12 destroys a temporary inside a co_await twice.
  Account account{user.key.user_id, user.user_name, false};
  auto member = co_await member_of_running_world(state, std::move(account));
  // Only 409 and 403 are reworded; any other error passes unchanged through CO_TRY below.
  if (!member && member.error().status == 409) co_return tool_refusal(no_game_running_text);
  if (!member && member.error().status == 403) co_return tool_refusal(not_a_member_text);
  const MemberContext context = CO_TRY(std::move(member));
  co_return AiSession{user.key, SessionUser{user.key.user_id, user.user_name, context.role}, context.world_id};
}

boost::asio::awaitable<std::optional<std::string>> running_world_now(AppState& state) {
  // Returns a copy of the id, so the caller holds nothing that points into the world once the lock
  // is released. The world may change right afterwards.
  co_return co_await on_world_thread(state, [](std::optional<LiveWorld>& live) -> std::optional<std::string> {
    if (!live) return std::nullopt;
    return live->world.id;
  });
}

// For a key with id "k1" the result is "mcp:k1:" followed by the fresh id, so the batch can be
// traced to its key.
ApiResult<std::string> ai_batch_id(const AccessKey& key) {
  std::string id = TRY(new_random_id());
  return fmt::format("{}{}:{}", ai_batch_prefix, key.id, id);
}

boost::asio::awaitable<void> snapshot_before_ai_changes(AppState& state) {
  // Lock order: the marker first, then (inside the snapshot) the server database and the
  // running world. Holding the marker across the snapshot makes a second writing call wait
  // until the world's state before AI changes is copied.
  AsyncMutex::Guard marker = co_await state.ai_snapshot_mutex.lock();
  auto world_id = co_await running_world_now(state);
  if (!world_id) co_return;
  // The marker remembers one world only: changes in A, then B, then A again take three snapshots,
  // while repeated changes in A take one.
  if (state.ai_snapshot_world == world_id) co_return;
  auto snapshot =
      co_await snapshot_running_world(state, std::string(ai_snapshot_name), std::string(ai_snapshot_reason));
  // Returns with the marker as it was; the caller gets no sign of the failure beyond the log.
  if (!snapshot) {
    named_logger("kestu_server")
        ->warn("could not take the snapshot before AI changes: {} {}", snapshot.error().status,
               snapshot.error().message);
    co_return;
  }
  // Uses the id the snapshot reports, not the one read earlier, because the running world can
  // change between the two steps.
  state.ai_snapshot_world = snapshot->world_id;
}

std::span<const GatedRoute> access_key_routes() { return access_key_route_table; }

}  // namespace kestu::server
