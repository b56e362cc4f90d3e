/*
 * Raises other members' decoding progress on one block to the sharer's own. Checks on the entry
 * and the sharer come first, then the members who qualify are gathered into a single patch, which
 * is applied as one update. Each refusal returns before the world is touched.
 */
#include "server/live/share_code.hpp"

#include <algorithm>

#include "platform/try.hpp"
#include "server/richtext/codes.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view entry_not_here = "That entry isn't here.";
constexpr std::string_view nothing_decoded = "You haven't decoded any of it yet.";
constexpr std::string_view nothing_to_share = "They already have as much of it as you.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

unsigned decoded_percent(const Document& entry, std::string_view block, std::string_view user_id) {
  return progress_percent(user_code_progress(entry.data, user_id), block);
}

}  // namespace

std::expected<void, std::string> share_code(LiveWorld& world, const SessionUser& user, std::optional<std::string> batch,
                                            const std::string& entry_id, const std::string& block,
                                            const std::vector<std::string>& with) {
  const Document* entry = find_doc(world, entry_id);
  // A missing document, one of another kind and an entry the user can't see get the same answer,
  // so the refusal doesn't reveal that a hidden entry exists.
  if (!entry || entry->kind != DocKind::entry || access_level(world.docs, user, *entry) == AccessLevel::none) {
    return fail(entry_not_here);
  }
  const unsigned shared_percent = decoded_percent(*entry, block, user.id);
  if (shared_percent == 0) return fail(nothing_decoded);

  json::Value raised = json::Value::object();
  for (const SessionUser& member : world.members) {
    if (member.id == user.id) continue;
    if (member.role != Role::observer && member.role != Role::player) continue;
    if (!with.empty() && std::find(with.begin(), with.end(), member.id) == with.end()) continue;
    if (access_level(world.docs, member, *entry) == AccessLevel::none) continue;
    // Skipping equals and those ahead means a share never lowers anyone: from 40, a reader at 60
    // stays there.
    if (decoded_percent(*entry, block, member.id) >= shared_percent) continue;
    raised[member.id] = shared_percent;
  }
  if (raised.empty()) return fail(nothing_to_share);

  json::Value patch = json::Value::object();
  // Holds only the raised users; the block's other users and its `tried` record are kept when the
  // patch is merged.
  patch["codes"][block]["users"] = std::move(raised);
  std::vector<Op> ops;
  ops.push_back(UpdateOp{entry->id, entry->version, std::move(patch), std::nullopt});
  // Only an entry's owners may change what has been decoded: the share is applied with a
  // GM's rights, after the checks above.
  SessionUser as_gm{user.id, user.name, Role::gm};
  TRY(apply_changes(world, as_gm, std::move(batch), std::move(ops), Origin::share_code, true));
  return {};
}

}  // namespace kestu::server
