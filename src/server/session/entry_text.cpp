/*
 * Turns a replacement text for one entry into a single update. Every refusal is decided before
 * anything is applied, so the early returns leave the world as it was, and a failed batch is
 * logged before its text goes back to the caller.
 */
#include "server/session/entry_text.hpp"

#include <utility>
#include <vector>

#include "server/session/bodies.hpp"
#include "server/world/apply.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view text_open_text = "someone has this entry's text open in the editor: try again once it's closed";
constexpr std::string_view patch_not_object_text = "the patch must be a JSON object";

}  // namespace

std::expected<std::uint64_t, std::string> replace_entry_text(LiveWorld& world, const SessionUser& user,
                                                             std::optional<std::string> batch,
                                                             std::string_view entry, std::string html,
                                                             json::Value patch) {
  // An open text would overwrite the new HTML with its next snapshot and save.
  if (world.open_bodies.contains(entry)) return std::unexpected(std::string(text_open_text));
  // Counts bytes rather than characters, and a text of exactly the limit passes.
  if (html.size() > body_html_limit) return std::unexpected(text_too_long(body_html_limit));
  const Document* doc = find_doc(world, entry);
  if (!doc) return std::unexpected(std::string(entry) + " not found");
  if (patch.is_null()) patch = json::Value::object();
  if (!patch.is_object()) return std::unexpected(std::string(patch_not_object_text));
  json::Value body = json::Value::object();
  body["format"] = "html";
  body["html"] = std::move(html);
  body["original"] = nullptr;  // a merge patch's null removes the member
  // Set last, so a "body" member the caller put in the patch gives way to this one.
  patch["body"] = std::move(body);
  std::vector<Op> ops{UpdateOp{doc->id, doc->version, std::move(patch), std::nullopt}};
  const std::string dropped[] = {doc->id};
  auto applied = apply_batch(world, user, std::move(batch), std::move(ops), Origin::submit, false, dropped);
  if (!applied) {
    // Logged first, because the return below moves the text out of the error.
    log_batch_failure(applied.error());
    return std::unexpected(std::move(applied.error().text));
  }
  return *applied;
}

}  // namespace kestu::server
