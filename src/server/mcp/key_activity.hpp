#pragma once
// The GM's list of what access keys changed in the running world, read back from the ops log.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/callers.hpp"
#include "shared/document_kind.hpp"
#include "server/http/handler.hpp"

namespace kestu::server {

inline constexpr std::int64_t key_activity_limit = 100;

// The kind's wire name with a space for the underscore ("roll table", "chat message").
std::string kind_display_name(shared::DocKind kind);

// "an " before a word beginning with a, e, i, o or u; "a " before any other.
std::string with_article(std::string_view word);

// One line per change of an ops row's `changes` text; ["(unreadable)"] when it does not read.
std::vector<std::string> read_ops_changes(std::string_view changes_text);

// GET /api/keys/activity: the newest AI batches of the running world, newest first.
boost::asio::awaitable<http::Reply> key_activity(AppState& state, http::Request& request, const Gm& gm);

}  // namespace kestu::server
