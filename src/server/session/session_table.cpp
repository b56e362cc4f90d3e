#include "server/session/session_table.hpp"

#include <algorithm>
#include <atomic>

#include "server/richtext/backlinks.hpp"
#include "server/richtext/view.hpp"
#include "server/session/bodies.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view role_changed_reason = "your role in this game changed";

// Connections one user may have at the table at once; a 50-player table with a few tabs each
// stays far below it. A user past it loses the oldest rather than being refused the newest: a
// browser that went away without closing keeps its session until its socket fails, and a user
// coming back must not be locked out by those.
constexpr std::size_t sessions_per_user_limit = 16;
constexpr std::string_view oldest_session_reason =
    "you opened too many connections to this table; this one, the oldest, was closed";

std::atomic<std::uint64_t> session_counter{1};

SessionTable& table_of(LiveWorld& world) {
  if (!world.sessions) world.sessions = std::make_shared<SessionTable>();
  return *world.sessions;
}

bool visible_to(const LiveWorld& world, const SessionUser& user, const Document& doc) {
  return access_level(world.docs, user, doc) != AccessLevel::none;
}

// Ends the user's oldest sessions (ids grow with each join) until one more fits the limit.
void make_room_for_session(LiveWorld& world, std::string_view user_id) {
  SessionTable& table = table_of(world);
  std::vector<std::uint64_t> own;
  for (const auto& [id, session] : table.sessions)
    if (session.user.id == user_id) own.push_back(id);
  if (own.size() < sessions_per_user_limit) return;
  std::ranges::sort(own);
  own.resize(own.size() - sessions_per_user_limit + 1);
  for (std::uint64_t id : own) {
    send_closed(*table.sessions.at(id).sender, std::string(oldest_session_reason));
    leave_bodies(world, id);
    table.sessions.erase(id);
  }
}

}  // namespace

std::uint64_t join_session(LiveWorld& world, SessionUser user, std::shared_ptr<Outbox> sender) {
  make_room_for_session(world, user.id);
  std::uint64_t id = session_counter.fetch_add(1);
  SessionTable& table = table_of(world);
  LiveSession session{reader_languages(world.docs, world_languages(world), user), std::move(user), std::move(sender), {}};
  WelcomeMsg welcome{session.user, world.members, world.seq, {}};
  for (const auto& [doc_id, doc] : world.docs) {
    if (!visible_to(world, session.user, doc)) continue;
    ViewContext view = user_view_of_document(world.docs, world.links, session.user, doc, session.languages);
    welcome.docs.push_back(redacted_copy(doc, view));
    session.docs.emplace(doc_id, std::move(view));
  }
  send(*session.sender, welcome);
  bool gm_level = is_gm_level(session.user);
  table.sessions.emplace(id, std::move(session));
  if (gm_level) world.last_gm_left.reset();
  broadcast_presence(world);
  return id;
}

bool any_gm_session(const LiveWorld& world) {
  return world.sessions && std::ranges::any_of(world.sessions->sessions,
                                               [](const auto& entry) { return is_gm_level(entry.second.user); });
}

void leave_session(LiveWorld& world, std::uint64_t session_id) {
  SessionTable& table = table_of(world);
  leave_bodies(world, session_id);
  table.sessions.erase(session_id);
  broadcast_presence(world);
  if (!world.last_gm_left && !any_gm_session(world)) world.last_gm_left = std::chrono::steady_clock::now();
}

void send_to_session(LiveWorld& world, std::uint64_t session_id, const ServerMsg& message) {
  if (!world.sessions) return;
  auto found = world.sessions->sessions.find(session_id);
  if (found != world.sessions->sessions.end()) send(*found->second.sender, message);
}

void send_notice(LiveWorld& world, std::uint64_t session_id, std::string text) {
  send_to_session(world, session_id, NoticeMsg{std::move(text)});
}

void send_backlinks(LiveWorld& world, std::uint64_t session_id, std::string_view entry) {
  if (!world.sessions) return;
  auto found = world.sessions->sessions.find(session_id);
  if (found == world.sessions->sessions.end()) return;
  send(*found->second.sender, backlinks_for(world, found->second.user, entry));
}

void notice_gms(LiveWorld& world, std::string_view text) {
  if (!world.sessions) return;
  const std::string notice = server_msg_text(NoticeMsg{std::string(text)});
  for (auto& [id, session] : world.sessions->sessions)
    if (is_gm_level(session.user)) send_text(*session.sender, notice);
}

void broadcast_presence(LiveWorld& world) {
  if (!world.sessions || world.sessions->sessions.empty()) return;
  PresenceMsg presence;
  for (const auto& [id, session] : world.sessions->sessions) presence.online.push_back(session.user.id);
  std::ranges::sort(presence.online);
  auto [first, last] = std::ranges::unique(presence.online);
  presence.online.erase(first, last);
  const std::string message = server_msg_text(std::move(presence));
  for (auto& [id, session] : world.sessions->sessions) send_text(*session.sender, message);
}

void close_all_sessions(LiveWorld& world, std::string_view reason) {
  if (!world.sessions) return;
  auto taken = std::move(world.sessions->sessions);
  world.sessions->sessions.clear();
  for (auto& [id, session] : taken) send_closed(*session.sender, std::string(reason));
}

void set_world_system(LiveWorld& world, std::shared_ptr<const GameSystem> system) {
  const std::string message = server_msg_text(SystemChangedMsg{system->manifest.id});
  world.system = std::move(system);
  if (!world.sessions) return;
  for (auto& [id, session] : world.sessions->sessions) send_text(*session.sender, message);
}

void reload_members(LiveWorld& world, std::vector<SessionUser> members) {
  SessionTable& table = table_of(world);
  std::vector<std::uint64_t> ended;
  for (const auto& [id, session] : table.sessions)
    if (std::ranges::find(members, session.user) == members.end()) ended.push_back(id);
  world.members = std::move(members);
  for (std::uint64_t id : ended) {
    auto found = table.sessions.find(id);
    if (found == table.sessions.end()) continue;
    send_closed(*found->second.sender, std::string(role_changed_reason));
    leave_bodies(world, id);
    table.sessions.erase(id);
  }
  broadcast_presence(world);
}

void relay_broadcast(LiveWorld& world, std::uint64_t sender_id, std::string scene, json::Value data) {
  if (!world.sessions) return;
  auto sender = world.sessions->sessions.find(sender_id);
  if (sender == world.sessions->sessions.end()) return;
  const Document* doc = find_doc(world, scene);
  if (!doc || !visible_to(world, sender->second.user, *doc)) return;
  const std::string message = server_msg_text(BroadcastOutMsg{sender->second.user.id, std::move(scene), std::move(data)});
  if (message.size() > outbox_byte_limit) return;
  for (auto& [id, session] : world.sessions->sessions)
    if (id != sender_id && visible_to(world, session.user, *doc)) send_text(*session.sender, message);
}

namespace {

// The batch's documents, their descendants breadth first, then the documents linking to any
// of them.
std::vector<std::string> fan_out_ids(const LiveWorld& world, const std::vector<std::string>& touched) {
  std::vector<std::string> ids = touched;
  IdSet seen(ids.begin(), ids.end());
  for (std::size_t at = 0; at < ids.size(); ++at) {
    auto children = world.children.find(ids[at]);
    if (children == world.children.end()) continue;
    for (const std::string& child : children->second)
      if (seen.insert(child).second) ids.push_back(child);
  }
  std::size_t own = ids.size();
  for (std::size_t at = 0; at < own; ++at)
    for (const std::string& source : linked_from(world.links, ids[at]))
      if (seen.insert(source).second) ids.push_back(source);
  return ids;
}

// Only the direct parent is looked at: an entry whose parent was revealed too is dropped.
std::vector<std::string> top_revealed(const LiveWorld& world, std::vector<std::string> revealed) {
  IdSet all(revealed.begin(), revealed.end());
  std::erase_if(revealed, [&](const std::string& id) {
    const Document* doc = find_doc(world, id);
    return doc && doc->parent && all.contains(*doc->parent);
  });
  return revealed;
}

bool newly_revealed_section(const LiveWorld& world, const std::string& id, const ViewContext& before,
                            const ViewContext& after) {
  auto sections = world.links.secret_ids_of.find(id);
  if (sections == world.links.secret_ids_of.end()) return false;
  for (const std::string& section : after.revealed)
    if (!std::ranges::binary_search(before.revealed, section) && std::ranges::find(sections->second, section) != sections->second.end())
      return true;
  return false;
}

// One change of an `applied` message before it is written: the document as one view shows
// it, or its removal.
struct PlannedChange {
  const std::string* id;
  const Document* doc;              // null for a removal
  std::optional<ViewContext> view;  // set with `doc`
  DocKind kind;                     // of a removal

  bool operator==(const PlannedChange& other) const {
    return *id == *other.id && doc == other.doc && view == other.view && kind == other.kind;
  }
};

// An `applied` text already written for one session of this batch.
struct WrittenApplied {
  bool for_author;
  std::vector<PlannedChange> plan;
  std::string text;
};

std::string applied_text(const AppliedBatch& applied, bool for_author, const std::vector<PlannedChange>& plan) {
  std::vector<Change> changes;
  changes.reserve(plan.size());
  for (const PlannedChange& change : plan) {
    if (change.doc) changes.push_back(UpsertChange{redacted_copy(*change.doc, *change.view)});
    else changes.push_back(RemoveChange{*change.id, change.kind});
  }
  return server_msg_text(AppliedMsg{applied.seq, applied.author, for_author ? applied.batch : std::nullopt, std::move(changes)});
}

}  // namespace

void broadcast_applied(LiveWorld& world, const AppliedBatch& applied) {
  if (!world.sessions || world.sessions->sessions.empty()) return;
  std::vector<std::string> ids = fan_out_ids(world, applied.touched);
  IdSet fan_out(ids.begin(), ids.end());
  IdSet touched(applied.touched.begin(), applied.touched.end());
  bool languages_may_change = batch_may_change_languages(ids, applied.previous_kinds, world.docs);
  std::optional<std::vector<std::string>> language_text_ids;
  // Sessions that receive the same changes receive the same text: each is copied, redacted
  // and written once per batch.
  std::vector<WrittenApplied> written;

  for (auto& [session_id, session] : world.sessions->sessions) {
    std::vector<PlannedChange> plan;
    std::vector<std::string> revealed;
    std::vector<const std::string*> extra;
    bool is_author = session.user.id == applied.author;
    bool reader_role = !is_gm_level(session.user);
    if (languages_may_change && reader_role) {
      ReaderLanguages now = reader_languages(world.docs, world_languages(world), session.user);
      if (!(now == session.languages)) {
        session.languages = std::move(now);
        if (!language_text_ids) {
          language_text_ids.emplace();
          for (const auto& [id, doc] : world.docs)
            if (has_language_text(doc)) language_text_ids->push_back(id);
        }
        for (const std::string& id : *language_text_ids)
          if (!fan_out.contains(id)) extra.push_back(&id);
      }
    }
    auto look_at = [&](const std::string& id) {
      const Document* doc = find_doc(world, id);
      bool visible = doc && visible_to(world, session.user, *doc);
      auto held = session.docs.find(id);
      if (!visible) {
        if (held == session.docs.end()) return;
        session.docs.erase(held);
        DocKind kind = DocKind::setting;
        if (doc) kind = doc->kind;
        else if (auto previous = applied.previous_kinds.find(id); previous != applied.previous_kinds.end()) kind = previous->second;
        plan.push_back(PlannedChange{&id, nullptr, std::nullopt, kind});
        return;
      }
      ViewContext view = user_view_of_document(world.docs, world.links, session.user, *doc, session.languages);
      bool is_touched = touched.contains(id);
      if (held != session.docs.end() && held->second == view && !is_touched) return;
      if (!is_author && reader_role && doc->kind == DocKind::entry) {
        bool was_revealed = held == session.docs.end() ? !is_touched : newly_revealed_section(world, id, held->second, view);
        if (was_revealed) revealed.push_back(id);
      }
      plan.push_back(PlannedChange{&id, doc, view, doc->kind});
      if (held != session.docs.end()) held->second = std::move(view);
      else session.docs.emplace(id, std::move(view));
    };
    for (const std::string& id : ids) look_at(id);
    for (const std::string* id : extra) look_at(*id);

    if (!plan.empty() || is_author) {
      auto same = std::ranges::find_if(written, [&](const WrittenApplied& text) {
        return text.for_author == is_author && text.plan == plan;
      });
      if (same == written.end()) {
        std::string text = applied_text(applied, is_author, plan);
        same = written.insert(written.end(), WrittenApplied{is_author, std::move(plan), std::move(text)});
      }
      send_text(*session.sender, same->text);
    }
    if (!revealed.empty()) {
      revealed = top_revealed(world, std::move(revealed));
      if (!revealed.empty()) send(*session.sender, RevealedMsg{std::move(revealed)});
    }
  }
}

// Editors who lost the right to edit their entry leave its text once the batch is out.
void fan_out_batch(LiveWorld& world, const AppliedBatch& applied) {
  broadcast_applied(world, applied);
  close_deleted_bodies(world);
}

}  // namespace kestu::server
