#pragma once
// Personal access keys for AI agents: the Bearer check of /mcp, what one tool call acts as,
// the batch ids of AI changes, the snapshot taken before a world's first AI change, and the
// routes with which users list, make and revoke their own keys.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/gated_route.hpp"
#include "server/core/async_mutex.hpp"
#include "server/db/sqlite.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server {

struct AppState;
struct LiveWorld;

// "kestu_" and 64 lower-case hexadecimal digits.
inline constexpr std::string_view access_key_prefix = "kestu_";
inline constexpr std::size_t max_key_name_chars = 60;
inline constexpr std::size_t max_keys_per_user = 20;
inline constexpr std::string_view ai_batch_prefix = "mcp:";
inline constexpr std::string_view ai_snapshot_name = "Before AI changes";
inline constexpr std::string_view ai_snapshot_reason = "ai";

// A valid Bearer key and the name of its user, read at the time of the request.
struct KeyUser {
  AccessKey key;
  std::string user_name;
};

// What one tool call acts as: the key and its user with the role in the running world, and
// that world: the role holds there only, so a tool checks it is still the running one when it
// takes the world lock (on_session_world).
struct AiSession {
  AccessKey key;
  SessionUser user;
  std::string world_id;
};

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string key_hash(std::string_view key_text);

// The key text of an Authorization header value: "Bearer " or "bearer " and the key, trimmed;
// none for another scheme or characters outside visible ASCII and tab.
std::optional<std::string> bearer_key(std::string_view authorization);

// Checks the request's Bearer key and marks it used now: the key user, or none without a valid
// key (401); a database failure is passed on (500: the key may well be fine). A failed
// `last_used` write is logged and the key still accepted.
boost::asio::awaitable<ApiResult<std::optional<KeyUser>>> key_user(AppState& state, const http::Headers& headers);

// The running world's role of the key's user. Refused when no game runs or the user is no member
// of it, worded for an agent; a database failure is passed on as it is.
boost::asio::awaitable<ApiResult<AiSession>> open_ai_session(AppState& state, const KeyUser& user);

inline constexpr std::string_view no_game_is_running_text = "no game is running";

// The running world's id, read under the world lock; none when no game runs.
boost::asio::awaitable<std::optional<std::string>> running_world_now(AppState& state);

// "mcp:", the key's id, ":" and a fresh 16-character id; fails only with the random source.
ApiResult<std::string> ai_batch_id(const AccessKey& key);

// Takes the "Before AI changes" snapshot of the running world unless this world had it last;
// a failure is logged and the marker stays unset so the next writing call tries again.
boost::asio::awaitable<void> snapshot_before_ai_changes(AppState& state);

// GET/POST /api/keys, DELETE /api/keys/{id}, GET /api/keys/activity.
std::span<const GatedRoute> access_key_routes();

}  // namespace kestu::server
