/*
 * Answers the requests editors make about an entry's revision history. Every request passes
 * check_body_edit first and ends there if that fails, so nothing is read or stored for a session
 * it refuses. The two reading requests reply to the asking session alone, while the two changing
 * ones put the name through check_revision_name before anything is written.
 */
#include "server/session/revisions.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/try.hpp"
#include "shared/unicode.hpp"
#include "server/session/bodies.hpp"
#include "server/session/session_table.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_such_revision_text = "no such revision";
constexpr std::string_view no_imported_original_text = "this entry has no imported original";

}  // namespace

// An absent name and a blank one both succeed with an empty optional; only a name over the limit
// is an error. Trimming comes before counting, so 100 letters with spaces around them pass, and
// scalars are counted rather than bytes: 100 two-byte letters pass as well.
ApiResult<std::optional<std::string>> check_revision_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  std::string_view trimmed = shared::trim_white_space(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (shared::count_scalars(trimmed) > revision_name_limit)
    return std::unexpected(api_error(400, fmt::format("a revision's name is at most {} characters", revision_name_limit)));
  return std::optional<std::string>{std::string(trimmed)};
}

RevisionOutcome send_revisions(LiveWorld& world, std::uint64_t session, std::string_view entry) {
  TRY(check_body_edit(world, session, entry));
  std::vector<RevisionItem> list = TRY(list_revisions(world, entry));
  send_to_session(world, session, RevisionsOutMsg{std::string(entry), std::move(list)});
  return {};
}

RevisionOutcome send_revision(LiveWorld& world, std::uint64_t session, std::string_view entry, std::int64_t id) {
  TRY(check_body_edit(world, session, entry));
  std::optional<std::string> original = imported_original(find_doc(world, entry));
  RevisionOutMsg answer{std::string(entry), id, {}, std::nullopt};
  // Id 0 asks for the imported original, which is sent with no earlier text to compare against;
  // any other id is looked up in the world database.
  if (id == 0) {
    if (!original) return std::unexpected(api_error(404, no_imported_original_text));
    answer.html = std::move(*original);
  } else {
    // A storage failure returns here through TRY, while an id without a revision comes back empty
    // and becomes the 404 below.
    auto stored = TRY(revision_html(world.db, entry, id));
    if (!stored) return std::unexpected(api_error(404, no_such_revision_text));
    answer.html = std::move(stored->html);
    // The entry's first stored revision compares with the imported text, when there is one.
    answer.before = stored->before ? std::move(stored->before) : std::move(original);
  }
  send_to_session(world, session, std::move(answer));
  return {};
}

RevisionOutcome save_named_revision(LiveWorld& world, std::uint64_t session, std::string_view entry,
                                    const std::optional<std::string>& name) {
  SessionUser user = TRY(check_body_edit(world, session, entry));
  std::optional<std::string> checked = TRY(check_revision_name(name));
  return save_revision(world, entry, checked, user.id);
}

RevisionOutcome name_revision(LiveWorld& world, std::uint64_t session, std::string_view entry, std::int64_t id,
                              const std::optional<std::string>& name) {
  TRY(check_body_edit(world, session, entry));
  std::optional<std::string> checked = TRY(check_revision_name(name));
  // An unknown id returns before the push, so owners are sent the list only after a rename that
  // took effect.
  if (!TRY(rename_revision(world.db, entry, id, checked))) return std::unexpected(api_error(404, no_such_revision_text));
  push_revisions(world, entry);
  return {};
}

}  // namespace kestu::server
