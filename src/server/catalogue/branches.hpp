#pragma once
// Branches: a copy of the running world (or of one of its snapshots) kept as a world of its
// own, which can later replace the world it came from (promotion) or be thrown away. For
// server administrators.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/callers.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/http/handler.hpp"

namespace kestu::server {

struct AppState;

// The body of POST /branches.
struct NewBranch {
  std::string title;
  std::optional<std::string> snapshot;  // start from this snapshot of the running world
};

inline constexpr std::string_view promoted_reason = "this branch became the main line";
inline constexpr std::string_view branch_deleted_reason = "this branch was deleted";

// A new stopped world copied from the running one (or from its snapshot), with its members.
// `title` is already checked. 409 "no game in session"; 404 "no such snapshot".
boost::asio::awaitable<ApiResult<WorldRow>> create_branch(AppState& state, std::string title,
                                                          std::optional<std::string> snapshot_id);

// The running branch's database replaces its main line's, the branch goes, and the main line
// is launched again. 409 "this world isn't a branch"; 404 "the world this branched from is
// gone"; 409 "the world this branched from is archived".
boost::asio::awaitable<ApiResult<WorldRow>> promote_branch(AppState& state);

// Deletes a branch (stopping it first when it runs; its parent is then launched). Gives the
// launched parent, or none. 404 "no such world"; 409 "only branches can be deleted".
boost::asio::awaitable<ApiResult<std::optional<WorldRow>>> delete_branch(AppState& state, std::string branch_id);

// POST /api/branches
boost::asio::awaitable<http::Reply> create_branch_handler(AppState& state, http::Request& request,
                                                          const Admin& admin, NewBranch wanted);
// POST /api/branches/promote
boost::asio::awaitable<http::Reply> promote_branch_handler(AppState& state, http::Request& request,
                                                           const Admin& admin);
// DELETE /api/branches/{id}
boost::asio::awaitable<http::Reply> delete_branch_handler(AppState& state, http::Request& request,
                                                          const Admin& admin);

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::NewBranch> {
  using T = kestu::server::NewBranch;
  static constexpr std::string_view name = "NewBranch";
  static constexpr auto fields =
      std::make_tuple(json::required("title", &T::title), json::field("snapshot", &T::snapshot));
};
