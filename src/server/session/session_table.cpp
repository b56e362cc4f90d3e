#include "server/session/session_table.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>

#include "server/core/test_limits.hpp"
#include "server/richtext/backlinks.hpp"
#include "server/richtext/view.hpp"
#include "server/session/bodies.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"

namespace kestu::server {

namespace {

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

// Whether two users see every document the same way. Who a GM-level user is never matters:
// they own everything, know every language and are shown no hidden links; a player's or an
// observer's view turns on their own id throughout (ownership, whispers, spotted traps,
// revealed sections, decoding progress, language grants).
bool same_viewer(const SessionUser& a, const SessionUser& b) {
  if (is_gm_level(a) || is_gm_level(b)) return is_gm_level(a) && is_gm_level(b);
  return a.id == b.id && a.role == b.role;
}

// The held view of another session whose user sees documents as `user` does and which holds
// just what `fresh` holds, else `fresh`. A session that has held its view since before some
// change it was not told of (a language grant, another game system) holds something else.
std::shared_ptr<HeldView> shared_held_view(const SessionTable& table, const SessionUser& user, HeldView fresh) {
  std::vector<const HeldView*> compared;
  for (const auto& [id, session] : table.sessions) {
    if (!same_viewer(session.user, user) || std::ranges::find(compared, session.held.get()) != compared.end()) continue;
    if (*session.held == fresh) return session.held;
    compared.push_back(session.held.get());
  }
  return std::make_shared<HeldView>(std::move(fresh));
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
  HeldView held{reader_languages(world, user), {}};
  WelcomeMsg welcome{user, world.members, world.seq, {}};
  for (const auto& [doc_id, doc] : world.docs) {
    if (!visible_to(world, user, doc)) continue;
    ViewContext view = user_view_of_document(world.docs, world.links, user, doc, held.languages);
    welcome.docs.push_back(redacted_copy(doc, view));
    held.docs.emplace(doc_id, std::move(view));
  }
  send(*sender, welcome);
  std::shared_ptr<HeldView> shared = shared_held_view(table, user, std::move(held));
  LiveSession session{std::move(user), std::move(sender), std::move(shared)};
  bool gm_level = is_gm_level(session.user);
  table.sessions.emplace(id, std::move(session));
  if (gm_level) world.last_gm_left.reset();
  broadcast_presence(world);
  return id;
}

std::optional<MemberSession> join_member_session(LiveWorld& world, std::string_view user_id,
                                                 std::shared_ptr<Outbox> sender) {
  auto member = std::ranges::find(world.members, user_id, &SessionUser::id);
  if (member == world.members.end()) return std::nullopt;
  SessionUser user = *member;
  return MemberSession{join_session(world, user, std::move(sender)), std::move(user)};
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
  const SharedText notice = shared_server_msg_text(NoticeMsg{std::string(text)});
  for (auto& [id, session] : world.sessions->sessions)
    if (is_gm_level(session.user)) send_shared_text(*session.sender, notice);
}

void broadcast_presence(LiveWorld& world) {
  if (!world.sessions || world.sessions->sessions.empty()) return;
  PresenceMsg presence;
  for (const auto& [id, session] : world.sessions->sessions) presence.online.push_back(session.user.id);
  std::ranges::sort(presence.online);
  auto [first, last] = std::ranges::unique(presence.online);
  presence.online.erase(first, last);
  const SharedText message = shared_server_msg_text(std::move(presence));
  for (auto& [id, session] : world.sessions->sessions) send_shared_text(*session.sender, message);
}

void close_all_sessions(LiveWorld& world, std::string_view reason) {
  if (!world.sessions) return;
  auto taken = std::move(world.sessions->sessions);
  world.sessions->sessions.clear();
  for (auto& [id, session] : taken) send_closed(*session.sender, std::string(reason));
}

void set_world_system(LiveWorld& world, std::shared_ptr<const GameSystem> system) {
  const SharedText message = shared_server_msg_text(SystemChangedMsg{system->manifest.id});
  world.system = std::move(system);
  if (!world.sessions) return;
  for (auto& [id, session] : world.sessions->sessions) send_shared_text(*session.sender, message);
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

bool take_broadcast_bytes(BroadcastAllowance& allowance, std::size_t size, std::size_t per_second,
                          std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - allowance.refilled).count();
  allowance.bytes = std::min(static_cast<double>(per_second), allowance.bytes + seconds * static_cast<double>(per_second));
  allowance.refilled = now;
  if (static_cast<double>(size) > allowance.bytes) return false;
  allowance.bytes -= static_cast<double>(size);
  return true;
}

namespace {

struct BroadcastBounds {
  std::size_t byte_limit = broadcast_byte_limit;
  std::size_t per_second = broadcast_bytes_per_second;
};

BroadcastBounds broadcast_bounds() {
  static const BroadcastBounds bounds = [] {
    if (auto mib = test_limit_from_environment("KESTU_TEST_BROADCAST_MIB")) {
      const auto bytes = static_cast<std::size_t>(*mib * 1024 * 1024);
      return BroadcastBounds{bytes, bytes};
    }
    return BroadcastBounds{};
  }();
  return bounds;
}

// The notice `text`, unless the sender was given it within the interval before `now`, when it
// was last noticed.
std::optional<std::string_view> drop_notice_due(std::chrono::steady_clock::time_point& noticed, std::string_view text,
                                                std::chrono::steady_clock::time_point now) {
  if (noticed != std::chrono::steady_clock::time_point{} && now - noticed < broadcast_drop_notice_interval)
    return std::nullopt;
  noticed = now;
  return text;
}

}  // namespace

std::optional<std::string_view> relay_broadcast(LiveWorld& world, std::uint64_t sender_id, std::string scene,
                                                json::Value data) {
  if (!world.sessions) return std::nullopt;
  auto sender = world.sessions->sessions.find(sender_id);
  if (sender == world.sessions->sessions.end()) return std::nullopt;
  const Document* doc = find_doc(world, scene);
  if (!doc || !visible_to(world, sender->second.user, *doc)) return std::nullopt;
  const SharedText message = shared_server_msg_text(BroadcastOutMsg{sender->second.user.id, std::move(scene), std::move(data)});
  const BroadcastBounds bounds = broadcast_bounds();
  const auto now = std::chrono::steady_clock::now();
  if (message->text.size() > bounds.byte_limit) return drop_notice_due(sender->second.too_large_noticed, broadcast_too_large_text, now);
  auto [allowance, first] = world.sessions->broadcast_allowances.try_emplace(sender->second.user.id);
  if (first) allowance->second = BroadcastAllowance{static_cast<double>(bounds.per_second), now};
  if (!take_broadcast_bytes(allowance->second, message->text.size(), bounds.per_second, now))
    return drop_notice_due(sender->second.too_fast_noticed, broadcast_too_fast_text, now);
  for (auto& [id, session] : world.sessions->sessions)
    if (id != sender_id && visible_to(world, session.user, *doc)) send_shared_text(*session.sender, message);
  return std::nullopt;
}

namespace {

// The batch's documents and every document whose visibility follows one of them, breadth
// first: children follow their parent, linked tokens their actor. Then the documents whose
// copies show a link to any of those, whose view changes with the target's visibility but whose
// own visibility does not.
std::vector<std::string> fan_out_ids(const LiveWorld& world, const std::vector<std::string>& touched) {
  std::vector<std::string> ids = touched;
  IdSet seen(ids.begin(), ids.end());
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (auto children = world.children.find(ids[at]); children != world.children.end())
      for (const std::string& child : children->second) add(child);
    for (const std::string& token : tokens_of_actor(world.links, ids[at])) add(token);
  }
  std::size_t own = ids.size();
  for (std::size_t at = 0; at < own; ++at) {
    for (const std::string& source : linked_from(world.links, ids[at])) add(source);
    for (const std::string& shower : shown_in(world.links, ids[at])) add(shower);
  }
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
    return (id == other.id || *id == *other.id) && doc == other.doc && view == other.view && kind == other.kind;
  }
};

// An `applied` text already written for some sessions of this batch.
struct WrittenApplied {
  bool for_author;
  std::vector<PlannedChange> plan;
  SharedText text;
};

// A document the fan-out looks at, looked up once for every viewer.
struct FanOutDoc {
  const std::string* id;
  const Document* doc;  // null once removed
  bool touched;
};

// What one batch's fan-out works out once, whoever receives it.
struct AppliedFanOut {
  LiveWorld& world;
  const AppliedBatch& applied;
  std::vector<std::string> ids;  // fan_out_ids
  std::vector<FanOutDoc> docs;   // of `ids`
  // The other documents whose view turns on the reader's languages, once some reader's
  // languages changed.
  std::optional<std::vector<FanOutDoc>> language_docs;
  // Sessions that receive the same changes receive the same text: each is copied, redacted
  // and written once per batch.
  std::vector<WrittenApplied> written;
};

// What the batch changed for the sessions that hold `held`, seen as `viewer` sees documents.
struct HeldChanges {
  std::vector<PlannedChange> plan;
  std::vector<std::string> revealed;  // entries or sections the viewer newly sees
};

// Works out the changes and brings `held` up to date with them.
HeldChanges changes_for(AppliedFanOut& batch, const SessionUser& viewer, HeldView& held) {
  const LiveWorld& world = batch.world;
  const AppliedBatch& applied = batch.applied;
  HeldChanges changes;
  bool languages_changed = false;
  bool is_author = viewer.id == applied.author;
  bool reader_role = !is_gm_level(viewer);
  if (reader_role && applied.language_readers.includes(viewer.id)) {
    ReaderLanguages now = reader_languages(world, viewer);
    if (!(now == held.languages)) {
      held.languages = std::move(now);
      languages_changed = true;
      if (!batch.language_docs) {
        batch.language_docs.emplace();
        const IdSet fan_out(batch.ids.begin(), batch.ids.end());
        for (const std::string& id : language_text_documents(batch.world.language_index, world.docs))
          if (!fan_out.contains(id)) batch.language_docs->push_back(FanOutDoc{&id, find_doc(world, id), false});
      }
    }
  }
  auto look_at = [&](const FanOutDoc& entry) {
    const std::string& id = *entry.id;
    const Document* doc = entry.doc;
    bool visible = doc && visible_to(world, viewer, *doc);
    auto found = held.docs.find(id);
    if (!visible) {
      if (found == held.docs.end()) return;
      held.docs.erase(found);
      DocKind kind = DocKind::setting;
      if (doc) kind = doc->kind;
      else if (auto previous = applied.previous_kinds.find(id); previous != applied.previous_kinds.end()) kind = previous->second;
      changes.plan.push_back(PlannedChange{&id, nullptr, std::nullopt, kind});
      return;
    }
    ViewContext view = user_view_of_document(world.docs, world.links, viewer, *doc, held.languages);
    bool is_touched = entry.touched;
    if (found != held.docs.end() && found->second == view && !is_touched) return;
    // Only readers have sections revealed, and a reader's held view is that one user's.
    if (!is_author && reader_role && doc->kind == DocKind::entry) {
      bool was_revealed = found == held.docs.end() ? !is_touched : newly_revealed_section(world, id, found->second, view);
      if (was_revealed) changes.revealed.push_back(id);
    }
    changes.plan.push_back(PlannedChange{&id, doc, view, doc->kind});
    if (found != held.docs.end()) found->second = std::move(view);
    else held.docs.emplace(id, std::move(view));
  };
  for (const FanOutDoc& entry : batch.docs) look_at(entry);
  if (languages_changed)
    for (const FanOutDoc& entry : *batch.language_docs) look_at(entry);
  return changes;
}

std::string applied_text(const AppliedBatch& applied, bool for_author, const std::vector<PlannedChange>& plan) {
  std::vector<Change> changes;
  changes.reserve(plan.size());
  for (const PlannedChange& change : plan) {
    if (change.doc) changes.push_back(UpsertChange{redacted_copy(*change.doc, *change.view)});
    else changes.push_back(RemoveChange{*change.id, change.kind});
  }
  return server_msg_text(AppliedMsg{applied.seq, applied.author, for_author ? applied.batch : std::nullopt, std::move(changes)});
}

SharedText applied_for(AppliedFanOut& batch, bool for_author, const std::vector<PlannedChange>& plan) {
  auto same = std::ranges::find_if(batch.written, [&](const WrittenApplied& text) {
    return text.for_author == for_author && text.plan == plan;
  });
  if (same == batch.written.end()) {
    SharedText text = share_text(applied_text(batch.applied, for_author, plan));
    same = batch.written.insert(batch.written.end(), WrittenApplied{for_author, plan, std::move(text)});
  }
  return same->text;
}

// Tells the sessions that share one held view what the batch changed; `group` holds them all.
void fan_out_to(AppliedFanOut& batch, std::span<LiveSession* const> group) {
  HeldChanges changes = changes_for(batch, group.front()->user, *group.front()->held);
  SharedText revealed;
  if (!changes.revealed.empty()) {
    std::vector<std::string> top = top_revealed(batch.world, std::move(changes.revealed));
    if (!top.empty()) revealed = shared_server_msg_text(RevealedMsg{std::move(top)});
  }
  // GM-level users of one held view differ in who wrote the batch: only the author's
  // sessions get it back.
  SharedText for_author, for_others;
  for (LiveSession* session : group) {
    bool is_author = session->user.id == batch.applied.author;
    if (!changes.plan.empty() || is_author) {
      SharedText& text = is_author ? for_author : for_others;
      if (!text) text = applied_for(batch, is_author, changes.plan);
      send_shared_text(*session->sender, text);
    }
    if (revealed) send_shared_text(*session->sender, revealed);
  }
}

}  // namespace

void broadcast_applied(LiveWorld& world, const AppliedBatch& applied) {
  if (!world.sessions || world.sessions->sessions.empty()) return;
  AppliedFanOut batch{world, applied, fan_out_ids(world, applied.touched), {}, {}, {}};
  const IdSet touched(applied.touched.begin(), applied.touched.end());
  batch.docs.reserve(batch.ids.size());
  for (const std::string& id : batch.ids) batch.docs.push_back(FanOutDoc{&id, find_doc(world, id), touched.contains(id)});

  // Sessions sharing a held view side by side: the work is done once per held view.
  std::vector<LiveSession*> sessions;
  sessions.reserve(world.sessions->sessions.size());
  for (auto& [id, session] : world.sessions->sessions) sessions.push_back(&session);
  std::ranges::sort(sessions, std::less<>{}, [](const LiveSession* session) { return session->held.get(); });
  for (auto first = sessions.begin(); first != sessions.end();) {
    auto last = std::find_if(first, sessions.end(), [&](const LiveSession* session) { return session->held != (*first)->held; });
    fan_out_to(batch, std::span<LiveSession* const>(first, last));
    first = last;
  }
}

// Editors who lost the right to edit their entry leave its text once the batch is out.
void fan_out_batch(LiveWorld& world, const AppliedBatch& applied) {
  broadcast_applied(world, applied);
  close_deleted_bodies(world);
}

}  // namespace kestu::server
