// create_entry and update_entry: wiki entries written from Markdown as the key's user.

#include <cmath>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/accounts/auth.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/entry_markdown.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/mcp/world_tools.hpp"
#include "server/publish/published_view.hpp"
#include "server/richtext/link_names.hpp"
#include "server/richtext/view.hpp"
#include "server/session/entry_text.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_such_entry_text = "no such entry";
constexpr std::string_view nothing_to_change_text = "nothing to change";
constexpr std::string_view default_entry_type = "note";
// The distance from the largest sort value among the siblings to a new entry.
constexpr double sort_step = 1000.0;

// Missing and empty are the same here, so an update with an empty name leaves the name as it is
// and can't blank it.
std::optional<std::string> text_argument(const json::Value& args, std::string_view key) {
  auto text = member_text(args, key);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// Sorted after every sibling under the same parent, seen or not.
double next_sort(const LiveWorld& world, const std::optional<std::string>& parent) {
  // Starting at 0 means the first child gets 1000, and so does one whose siblings all have
  // negative values. With siblings at 1000 and 2500 the new entry gets 3500.
  double largest = 0;
  for (const auto& [id, doc] : world.docs) {
    // Two absent parents compare equal, so top-level entries are siblings of each other.
    if (doc.kind != DocKind::entry || doc.parent != parent) continue;
    const json::Value* sort = member(doc.data, "sort");
    if (!sort || !sort->is_number()) continue;
    double value = sort->get<double>();
    if (!std::isnan(value)) largest = std::max(largest, value);
  }
  return largest + sort_step;
}

// Names are looked up among the entries this user can see. A link to the name of a hidden entry
// therefore stays plain text and doesn't give away its id.
std::string markdown_for(const LiveWorld& world, const SessionUser& user, std::string_view markdown) {
  LinkNamePairs targets = entry_link_targets(world, user);
  return entry_markdown_to_html(markdown, [&](std::string_view text) { return pair_value_ci(targets, text); });
}

}  // namespace

LinkNamePairs entry_link_targets(const LiveWorld& world, const SessionUser& user) {
  static constexpr std::array<DocKind, 1> entries{DocKind::entry};
  LinkNamePairs pairs;
  // Names are stored in lower case for the case-insensitive lookup in markdown_for. An entry
  // without a name is listed under the empty string.
  for (const Document& doc : visible_documents_for(world.docs, world.links, user, entries, world_languages(world)))
    pairs.emplace_back(shared::to_lower(member_text(doc.data, "name").value_or("")), doc.id);
  return pairs;
}

// A user below GM level becomes owner of what they create; at GM level the ownership stays empty.
// document_to_create uses the same rule.
Ownership new_document_ownership(const SessionUser& user) {
  Ownership ownership;
  if (!is_gm_level(user)) ownership.users.emplace(user.id, AccessLevel::owner);
  return ownership;
}

ToolOutcome create_entry_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string id,
                            const json::Value& args) {
  const std::string name = TRY(required_str_arg(args, "name"));
  json::Value data{{"name", name}, {"type", text_argument(args, "type").value_or(std::string(default_entry_type))}};
  if (auto text = text_argument(args, "text"))
    data["body"] = {{"format", "html"}, {"html", markdown_for(world, user, *text)}};
  // Fields that are not an object are left out without a refusal.
  if (const json::Value* fields = member(args, "fields"); fields && fields->is_object()) data["fields"] = *fields;
  if (auto img = text_argument(args, "img")) data["img"] = *img;
  Document doc;
  doc.id = std::move(id);
  doc.kind = DocKind::entry;
  doc.parent = text_argument(args, "parent");
  // Needs the parent set just above, since the value is worked out among that parent's children.
  data["sort"] = next_sort(world, doc.parent);
  doc.data = std::move(data);
  doc.ownership = new_document_ownership(user);
  // The document is copied into the op, not moved, because the answer still reads its id.
  std::vector<Op> ops{CreateOp{doc}};
  TRY(apply_tool_batch(world, user, std::string(batch), std::move(ops)));
  return json::Value{{"id", doc.id}, {"name", name}};
}

ToolOutcome update_entry_in(LiveWorld& world, const SessionUser& user, std::string_view batch, const json::Value& args) {
  const std::string id = TRY(required_str_arg(args, "id"));
  const Document* entry = find_doc(world, id);
  // The id of another kind of document gets the same refusal as an unknown id.
  if (!entry || entry->kind != DocKind::entry) return tool_refusal(no_such_entry_text);
  // Holds only what the call supplied, so an empty patch later means there was nothing to change.
  json::Value patch = json::Value::object();
  if (auto name = text_argument(args, "name")) patch["name"] = *name;
  if (auto type = text_argument(args, "type")) patch["type"] = *type;
  if (const json::Value* fields = member(args, "fields"); fields && fields->is_object()) patch["fields"] = *fields;

  std::optional<std::string> html;
  // If both "text" and "append" are given, "text" wins and "append" is ignored.
  if (auto text = text_argument(args, "text")) {
    html = markdown_for(world, user, *text);
  } else if (auto appended = text_argument(args, "append")) {
    const json::Value* body = member(entry->data, "body");
    std::string old_html(body ? member_text(*body, "html").value_or("") : std::string_view());
    // Only the new part goes through the Markdown conversion; the stored HTML is put in front of
    // it as it stands. An entry without a body starts from an empty string.
    html = old_html + markdown_for(world, user, *appended);
  }
  if (html) {
    // A new text takes this path instead of a plain update op, and the other changes go along in
    // the same call. Both the HTML and the patch are moved away here, so this branch has to
    // return.
    auto replaced = replace_entry_text(world, user, std::string(batch), id, std::move(*html), std::move(patch));
    if (!replaced) return tool_refusal(replaced.error());
    return json::Value{{"updated", id}};
  }
  if (patch.empty()) return tool_refusal(nothing_to_change_text);
  std::vector<Op> ops{UpdateOp{id, entry->version, std::move(patch), std::nullopt}};
  TRY(apply_tool_batch(world, user, std::string(batch), std::move(ops)));
  return json::Value{{"updated", id}};
}

boost::asio::awaitable<ToolOutcome> tool_create_entry(AppState& state, const AccessKey& key, const AiSession& session,
                                                      const json::Value& args) {
  // Checked here only to refuse early, before an id and a batch are made; create_entry_in reads
  // the name again.
  CO_TRY(required_str_arg(args, "name"));
  std::string id = CO_TRY(new_random_id());
  const std::string batch = CO_TRY(ai_batch_id(key));
  // The lambda moves the id out and so can run only once. It refers to the arguments, which must
  // live until the awaited call is done.
  co_return co_await on_session_world(
      state, session, [&](LiveWorld& world) { return create_entry_in(world, session.user, batch, std::move(id), args); });
}

boost::asio::awaitable<ToolOutcome> tool_update_entry(AppState& state, const AccessKey& key, const AiSession& session,
                                                      const json::Value& args) {
  CO_TRY(required_str_arg(args, "id"));
  const std::string batch = CO_TRY(ai_batch_id(key));
  co_return co_await on_session_world(
      state, session, [&](LiveWorld& world) { return update_entry_in(world, session.user, batch, args); });
}

}  // namespace kestu::server
