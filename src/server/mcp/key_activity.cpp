#include "server/mcp/key_activity.hpp"

#include <unordered_map>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/state/app_state.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/ops.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

// One applied AI batch as the key activity lists it.
struct ActivityRow {
  std::int64_t at = 0;
  std::string user;
  std::string key;
  std::vector<std::string> changes;
};

}  // namespace
}  // namespace kestu::server

namespace kestu::json {
// Has to stand in kestu::json, which is why the surrounding namespaces are closed and opened
// again. The fields are written in this order, "at" first.
KESTU_JSON_RECORD(kestu::server::ActivityRow, "ActivityRow", field("at", &T::at), field("user", &T::user),
                  field("key", &T::key), field("changes", &T::changes));
}  // namespace kestu::json

namespace kestu::server {

// The enum value is the index into the name table, so that table must keep the enum's order.
std::string kind_display_name(shared::DocKind kind) {
  std::string name(json::Enum<shared::DocKind>::names[static_cast<std::size_t>(kind)].second);
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

namespace {

constexpr std::string_view unreadable_text = "(unreadable)";
constexpr std::string_view former_member_text = "a former member";
constexpr std::string_view revoked_key_text = "a revoked key";

// A removal holds no document data to take a name from, so only its kind is told.
std::string change_line(const Change& change) {
  if (const auto* removed = std::get_if<RemoveChange>(&change))
    return "deleted " + with_article(kind_display_name(removed->kind));
  const auto& doc = std::get<UpsertChange>(change).doc;
  // Version 1 is a document's first write and reads "created"; from version 2 on it reads
  // "changed".
  std::string verb = doc.version < 2 ? "created" : "changed";
  std::string kind = kind_display_name(doc.kind);
  if (doc.data.is_object()) {
    auto name = doc.data.find("name");
    // A name that is missing, empty or not a string falls through to the kind alone: {"name":7} on
    // an item gives "changed an item".
    if (name != doc.data.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
      return verb + " " + kind + " \u201c" + name->get<std::string>() + "\u201d";
  }
  return verb + " " + with_article(kind);
}

// The key id of an AI batch id: after "mcp:" up to the next colon or the end.
std::string_view key_id_of_batch(std::string_view batch) {
  // This match is by case. A batch named "MCP:..." gives an empty id and so ends up as "a revoked
  // key".
  if (!batch.starts_with(ai_batch_prefix)) return {};
  batch.remove_prefix(ai_batch_prefix.size());
  // Without a second colon find gives npos and substr runs to the end, so "mcp:k1" and "mcp:k1:7"
  // both give "k1". The result points into the caller's batch text.
  return batch.substr(0, batch.find(':'));
}

std::string activity_text(const std::vector<ActivityRow>& rows) { return json::to_text(rows); }

}  // namespace

std::string with_article(std::string_view word) {
  bool vowel = !word.empty() && std::string_view("aeiou").find(word.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(word);
}

std::vector<std::string> read_ops_changes(std::string_view changes_text) {
  auto changes = json::read_text<std::vector<Change>>(changes_text);
  // One change that doesn't read makes the whole row unreadable; no partial list is given.
  if (!changes) return {std::string(unreadable_text)};
  std::vector<std::string> lines;
  lines.reserve(changes->size());
  for (const auto& change : *changes) lines.push_back(change_line(change));
  return lines;
}

boost::asio::awaitable<http::Reply> key_activity(AppState& state, http::Request&, const Gm& gm) {
  auto names_read = co_await state.db.run([](Database& db) { return list_key_names(db); });
  const auto key_names = CO_TRY(std::move(names_read));

  // On the world thread only the ops read and the member names; the change texts are read
  // back here. The gate found a GM of the world then running; another world launched since is
  // not theirs.
  std::unordered_map<std::string, std::string> member_names;
  const Principal payer = signed_in_user(gm.user_id);
  auto ops_read = co_await on_admitted_world(state, payer, gm.world_id, [&](LiveWorld& world) -> ApiResult<std::vector<OpLogRow>> {
    for (const auto& member : world.members) member_names.emplace(member.id, member.name);
    return TRY(ops_by_batch_prefix(world.db, ai_batch_prefix, key_activity_limit));
  });
  const auto ops = CO_TRY(std::move(ops_read));
  std::vector<ActivityRow> rows;
  rows.reserve(ops.size());
  for (const auto& op : ops) {
    auto user = member_names.find(op.user_id);
    auto key = key_names.find(std::string(key_id_of_batch(op.batch)));
    // A failed lookup is expected here: the user may have left the world, or the key may have been
    // deleted, since the op was logged.
    rows.push_back(ActivityRow{op.at, user != member_names.end() ? user->second : std::string(former_member_text),
                               key != key_names.end() ? key->second : std::string(revoked_key_text),
                               read_ops_changes(op.changes)});
  }
  co_return http::json_text_response(200, activity_text(rows));
}

}  // namespace kestu::server
