/*
 * Keeps one shared CRDT document per open entry and moves each editor message through the same
 * steps: check the sender's rights, decode, apply, then relay. A text enters `world.open_bodies`
 * with its first editor and leaves it once nobody edits it and nothing is unsaved. Two clocks run
 * apart: `unsaved_since` and `last_change` on the body decide when its CRDT state is written,
 * while `world.pending_edits` decides when a revision is taken. Revisions copy the reader HTML
 * that `body_snapshot` puts into the entry's document, not the CRDT state, so the two can succeed
 * or fail independently.
 */
#include "server/session/bodies.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include "platform/try.hpp"
#include "shared/base64.hpp"
#include "server/core/named_logger.hpp"
#include "server/session/session_table.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"
#include "server/world/rules.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace {

using Clock = std::chrono::steady_clock;

// The texts a session sees when it is taken out of a text. The statuses only sort the
// refusals: a session is told the text alone.
constexpr std::string_view not_connected_text = "not connected";
constexpr std::string_view no_such_entry_text = "no such entry";
constexpr std::string_view not_owner_text = "only the entry's owners can edit it";
constexpr std::string_view not_open_text = "the text isn't open";
constexpr std::string_view entry_deleted_text = "the entry was deleted";
constexpr std::string_view never_edited_text = "the text has never been edited";

// Save policy, in whole seconds of the monotonic clock.
constexpr auto quiet_time = std::chrono::seconds(2);
// Caps how long steady typing can put off a save: each edit moves `last_change`, so the quiet time
// alone might never pass.
constexpr auto longest_unsaved_time = std::chrono::seconds(15);
constexpr auto revision_delay = std::chrono::seconds(120);

// An instant later than `now` counts as not yet elapsed.
bool elapsed(Clock::time_point since, Clock::time_point now, Clock::duration wait) {
  if (since > now) return false;
  // Part seconds are dropped, so 1.9 s counts as 1 and does not meet a wait of 2.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= wait;
}

// A text the session has open and may still edit, as found once per message.
struct OpenBody {
  SessionUser user;
  // Both references point into `world.open_bodies`, so an OpenBody must not be used after its text
  // or its participant is erased.
  BodyState& body;
  crdt::AwarenessClocks& clocks;  // the session's own awareness clients
};

// Rights are checked before openness, so a session without owner access is told that even when it
// never opened the text. A text nobody has open and one this session hasn't joined give the same
// 409.
ApiResult<OpenBody> open_body_of(LiveWorld& world, std::uint64_t session, std::string_view entry) {
  SessionUser user = TRY(check_body_edit(world, session, entry));
  auto body = world.open_bodies.find(entry);
  if (body == world.open_bodies.end()) return std::unexpected(api_error(409, not_open_text));
  auto participant = body->second.participants.find(session);
  if (participant == body->second.participants.end()) return std::unexpected(api_error(409, not_open_text));
  return OpenBody{std::move(user), body->second, participant->second};
}

// A payload of a text message that does not decode: the sender's to mend.
std::unexpected<ApiError> bad_payload(std::string_view text) { return std::unexpected(api_error(400, text)); }

// A batch the rules refused is the user's to mend; one the world database did not take is a
// storage failure, told in the same words.
ApiError batch_error(BatchFailure failure) {
  if (!failure.not_stored) return api_error(409, failure.text);
  return not_stored_error(std::move(failure));
}

// The entry's stored text; one that does not read back is a storage failure, told to the
// session in the same words as a bad update.
ApiResult<BodyState> new_body_doc(std::string_view entry, const std::optional<std::vector<std::byte>>& stored) {
  BodyState body;
  // Nothing stored is not an error: the text starts blank and `has_content` stays unset, which
  // `body_open` passes on to the editor.
  if (!stored) return body;
  crdt::ByteView bytes(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size());
  if (auto applied = crdt::apply_update(body.doc, bytes); !applied) {
    const std::string text = "bad update: " + applied.error();
    return std::unexpected(storage_failure(500, text, fmt::format("reading the stored text of entry {}: {}", entry, text)));
  }
  body.has_content = true;
  body.applied_bytes = stored->size();
  return body;
}

// `applied_bytes` is a running sum of update sizes, which can exceed the real size of the merged
// document. The costly full encoding is therefore made only when the sum would pass the limit.
// With 8,000,000 counted, an update of 500,000 passes 8,388,608; if the encoding measures
// 5,000,000, the update still fits and counting goes on from there.
BodyOutcome apply_body_update(BodyState& body, crdt::ByteView update) {
  if (body.applied_bytes + update.size() > body_document_limit) {
    body.applied_bytes = crdt::encode_state_as_update(body.doc).size();
    if (body.applied_bytes + update.size() > body_document_limit)
      return std::unexpected(api_error(413, text_too_long(body_document_limit)));
  }
  if (auto applied = crdt::apply_update(body.doc, update); !applied) return bad_payload("bad update: " + applied.error());
  const auto now = Clock::now();
  body.has_content = true;
  body.applied_bytes += update.size();
  // Set only by the first change since the last save, so it keeps the age of the oldest unsaved
  // edit; `last_change` below moves with every edit.
  if (!body.unsaved_since) body.unsaved_since = now;
  body.last_change = now;
  return {};
}

void relay_to_body(LiveWorld& world, const BodyState& body, std::optional<std::uint64_t> except,
                   const ServerMsg& message) {
  if (!world.sessions) return;
  // One text for every participant: it is written once, and only when someone gets it.
  std::optional<std::string> text;
  for (const auto& [id, clocks] : body.participants) {
    // An empty `except` equals no id, so passing nullopt reaches every participant.
    if (id == except) continue;
    auto found = world.sessions->sessions.find(id);
    if (found == world.sessions->sessions.end()) continue;
    if (!text) text = server_msg_text(message);
    send_text(*found->second.sender, *text);
  }
}

// The pointer leads into the document itself and holds only until that document changes. Data that
// isn't an object, a missing body and a body of another type all give null, which `body_text`
// accepts.
const json::Value* body_object(const Document& doc) {
  if (!doc.data.is_object()) return nullptr;
  auto body = doc.data.find("body");
  if (body == doc.data.end() || !body->is_object()) return nullptr;
  return &*body;
}

// The member of the entry's body when it is a text, read in place: the HTML can be megabytes.
std::optional<std::string_view> body_text(const json::Value* body, std::string_view name) {
  return body ? member_text(*body, name) : std::nullopt;
}

}  // namespace

std::string text_too_long(std::uint64_t limit) {
  // Whole-number division: 4194304 gives 4 and 8388608 gives 8. A limit that isn't a whole number
  // of MB would be named too low.
  return fmt::format("the text is too long (the limit is {} MB)", limit / 1048576);
}

std::optional<std::string> imported_original(const Document* doc) {
  auto original = doc ? body_text(body_object(*doc), "original") : std::nullopt;
  return original ? std::optional<std::string>(*original) : std::nullopt;
}

// Runs again for each message rather than once at opening, so a change of ownership counts from
// the next message on. A document of another kind gets the same answer as a missing one.
ApiResult<SessionUser> check_body_edit(const LiveWorld& world, std::uint64_t session, std::string_view entry) {
  if (!world.sessions) return std::unexpected(api_error(409, not_connected_text));
  auto found = world.sessions->sessions.find(session);
  if (found == world.sessions->sessions.end()) return std::unexpected(api_error(409, not_connected_text));
  SessionUser user = found->second.user;
  const Document* doc = find_doc(world, entry);
  if (!doc || doc->kind != shared::DocKind::entry) return std::unexpected(api_error(404, no_such_entry_text));
  if (access_level(world.docs, user, *doc) != shared::AccessLevel::owner)
    return std::unexpected(api_error(403, not_owner_text));
  return user;
}

// The session becomes a participant only after its input has decoded and the text has loaded, so a
// refused open leaves no seat behind. The reply carries what the editor lacks and the server's own
// state vector, from which the editor can work out what the server lacks.
BodyOutcome body_open(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string_view sv) {
  TRY(check_body_edit(world, session, entry));
  auto known_bytes = shared::decode_base64_limited(sv, body_state_vector_limit);
  if (!known_bytes) return bad_payload(known_bytes.error());
  auto body = world.open_bodies.find(entry);
  if (body == world.open_bodies.end()) {
    // Both steps can fail and return before the map is touched, so a text that can't be read is
    // never kept as an empty one.
    auto stored = TRY(load_entry_body(world.db, entry));
    BodyState fresh = TRY(new_body_doc(entry, stored));
    body = world.open_bodies.emplace(std::string(entry), std::move(fresh)).first;
  }
  BodyState& state = body->second;
  auto known = crdt::decode_state_vector(*known_bytes);
  if (!known) {
    // Undoes a load made only for this failed open. A text with unsaved changes must stay even
    // without editors, because memory holds the only copy of them.
    if (state.participants.empty() && !state.unsaved_since) world.open_bodies.erase(body);
    return bad_payload("bad state vector: " + known.error());
  }
  crdt::Bytes update = crdt::encode_diff(state.doc, *known);
  crdt::Bytes own_vector = crdt::encode_state_vector(state.doc);
  // Opening a text twice keeps the awareness clocks already recorded, which `body_close` needs in
  // order to retract them.
  state.participants.try_emplace(session);
  send_to_session(world, session,
                  BodySyncMsg{std::string(entry), shared::encode_base64(update), shared::encode_base64(own_vector),
                              !state.has_content});
  return {};
}

BodyOutcome body_update(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update) {
  OpenBody open = TRY(open_body_of(world, session, entry));
  auto bytes = shared::decode_base64_limited(update, body_update_limit);
  if (!bytes) return bad_payload(bytes.error());
  // Applied before anything is recorded or relayed, so an update that fails here reaches no other
  // editor and counts no author.
  TRY(apply_body_update(open.body, *bytes));
  PendingEdits& pending = world.pending_edits[std::string(entry)];
  pending.authors.insert(open.user.id);
  // Each update restarts the 120 second wait, so an automatic revision comes after a pause in
  // editing, or earlier when the last editor leaves.
  pending.last_change = Clock::now();
  relay_to_body(world, open.body, session, BodyUpdateOutMsg{std::string(entry), std::move(update)});
  return {};
}

BodyOutcome body_init(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update) {
  OpenBody open = TRY(open_body_of(world, session, entry));
  auto bytes = shared::decode_base64_limited(update, body_init_limit);
  if (!bytes) return bad_payload(bytes.error());
  // Of two editors that both found the text empty, the first one fills it.
  if (open.body.has_content) return {};
  // Sets `has_content`, which turns every later init of this text into a success that changes
  // nothing. Unlike `body_update`, no author is recorded, so filling a text doesn't by itself
  // bring on a revision.
  TRY(apply_body_update(open.body, *bytes));
  // The sender gets its own update back too, unlike in `body_update`.
  relay_to_body(world, open.body, std::nullopt, BodyUpdateOutMsg{std::string(entry), std::move(update)});
  return {};
}

BodyOutcome body_awareness(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update) {
  OpenBody open = TRY(open_body_of(world, session, entry));
  auto bytes = shared::decode_base64_limited(update, body_awareness_limit);
  if (!bytes) return bad_payload(bytes.error());
  auto entries = crdt::parse_awareness_update(*bytes);
  if (!entries) return bad_payload(entries.error());
  // Remembers which awareness clients came in through this session, so that closing can remove
  // them for the others. The document and its save clocks are left alone.
  crdt::record_awareness(open.clocks, *entries);
  relay_to_body(world, open.body, session, BodyAwarenessOutMsg{std::string(entry), std::move(update)});
  return {};
}

// Does nothing for a session that isn't in the text, so `fail_body` may call it after an open that
// never took a seat. `entry` must not view the map's own key: the erase would destroy it while it
// is still needed for the revision check.
void body_close(LiveWorld& world, std::uint64_t session, std::string_view entry) {
  auto body = world.open_bodies.find(entry);
  if (body == world.open_bodies.end()) return;
  auto participant = body->second.participants.find(session);
  if (participant == body->second.participants.end()) return;
  // Taken out before the participant is erased, since the clocks live inside it. Erasing first
  // also keeps the removal message from going to the session that leaves.
  crdt::AwarenessClocks clocks = std::move(participant->second);
  body->second.participants.erase(participant);
  if (!clocks.empty())
    relay_to_body(world, body->second, std::nullopt,
                  BodyAwarenessOutMsg{std::string(entry), shared::encode_base64(crdt::encode_awareness_removal(clocks))});
  if (!body->second.participants.empty()) return;
  // The last editor has gone. A text whose save failed stays in memory, without editors,
  // until a later flush writes it.
  if (save_body(world, entry, true)) world.open_bodies.erase(body);
  // Taken now instead of after the usual delay, and even when the save failed, since the revision
  // reads the entry's document and not the CRDT state.
  if (world.pending_edits.contains(entry)) take_auto_revision(world, entry);
}

BodyOutcome body_snapshot(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string html) {
  OpenBody open = TRY(open_body_of(world, session, entry));
  if (html.size() > body_html_limit) return std::unexpected(api_error(413, text_too_long(body_html_limit)));
  // Can't be null here: `open_body_of` has just found this entry.
  const Document& doc = *find_doc(world, entry);
  const json::Value* body = body_object(doc);
  const std::string_view format = body_text(body, "format").value_or("html");
  const std::string_view current = body_text(body, "html").value_or("");
  // Editors send snapshots often: the same text again makes no batch.
  if (format == "yjs" && current == html) return {};
  json::Value patch_body = json::Value::object();
  patch_body["format"] = "yjs";
  patch_body["html"] = std::move(html);
  // The first time a text passes into the co-editor, its earlier HTML is kept.
  const bool has_original = body && body->contains("original") && !body->at("original").is_null();
  // With format "html" and "<p>old</p>" stored, the first snapshot keeps "<p>old</p>" as the
  // original. From then on the format is "yjs", so later snapshots can't replace it.
  if (!has_original && format != "yjs" && !current.empty()) patch_body["original"] = std::string(current);
  json::Value patch = json::Value::object();
  patch["body"] = std::move(patch_body);
  std::vector<Op> ops{UpdateOp{doc.id, doc.version, std::move(patch), std::nullopt}};
  auto applied = apply_batch(world, open.user, std::nullopt, std::move(ops), Origin::body_snapshot, false);
  if (!applied) return std::unexpected(batch_error(std::move(applied).error()));
  return {};
}

void fail_body(LiveWorld& world, std::uint64_t session, Outbox& own, std::string_view entry, const BodyOutcome& outcome) {
  if (outcome) return;
  log_failure(outcome.error(), fmt::format("the text of entry {}", entry));
  // The session leaves before it is told, so the other editors lose its awareness and nothing more
  // of this text is relayed to it.
  body_close(world, session, entry);
  send(own, BodyClosedMsg{std::string(entry), outcome.error().message});
}

void leave_bodies(LiveWorld& world, std::uint64_t session) {
  // Names are copied first because `body_close` may erase the text from the map being walked.
  std::vector<std::string> entries;
  for (const auto& [entry, body] : world.open_bodies)
    if (body.participants.contains(session)) entries.push_back(entry);
  for (const auto& entry : entries) body_close(world, session, entry);
}

void close_deleted_bodies(LiveWorld& world) {
  struct Lost {
    std::string entry;
    std::uint64_t session;
    std::string reason;
  };
  // Collected before anyone is closed, since closing changes both the participants and the map.
  std::vector<Lost> lost;
  for (const auto& [entry, body] : world.open_bodies)
    for (const auto& [session, clocks] : body.participants)
      if (auto user = check_body_edit(world, session, entry); !user) lost.push_back({entry, session, user.error().message});
  for (auto& [entry, session, reason] : lost) {
    body_close(world, session, entry);
    // A deleted entry would otherwise be reported as "no such entry"; an editor that only lost its
    // rights keeps the reason from the check.
    std::string told = find_doc(world, entry) ? std::move(reason) : std::string(entry_deleted_text);
    send_to_session(world, session, BodyClosedMsg{entry, std::move(told)});
  }
}

// True means that no write failed, not that one was made: a text that isn't open, has nothing
// unsaved or isn't due yet also gives true.
bool save_body(LiveWorld& world, std::string_view entry, bool force) {
  auto found = world.open_bodies.find(entry);
  if (found == world.open_bodies.end()) return true;
  BodyState& body = found->second;
  const auto now = Clock::now();
  if (!body.unsaved_since) return true;
  if (!force && !elapsed(body.last_change, now, quiet_time) && !elapsed(*body.unsaved_since, now, longest_unsaved_time))
    return true;
  crdt::Bytes state = crdt::encode_state_as_update(body.doc);
  // The full encoding is at hand, so the running count is corrected to the real size here as well.
  body.applied_bytes = state.size();
  auto written = save_entry_body_row(world.db, entry, std::as_bytes(std::span(state)));
  if (!written) {
    // Kept unsaved: the next flush tries again, so no edit is lost to a passing fault.
    log_failure(db_error(std::move(written).error()), fmt::format("saving the text of entry {}", entry));
    return false;
  }
  body.unsaved_since.reset();
  return true;
}

void flush_bodies(LiveWorld& world, bool force) {
  std::vector<std::string> open;
  for (const auto& [entry, body] : world.open_bodies) open.push_back(entry);
  for (const auto& entry : open) {
    bool saved = save_body(world, entry, force);
    // A text left by its last editor waited only for its save.
    auto body = world.open_bodies.find(entry);
    // `saved` alone isn't enough, as it is also true for a text not yet due; erasing that one
    // would lose its edits.
    if (saved && body != world.open_bodies.end() && body->second.participants.empty() && !body->second.unsaved_since)
      world.open_bodies.erase(body);
  }
  const auto now = Clock::now();
  // Listed first because `save_revision` erases from `pending_edits`.
  std::vector<std::string> due;
  for (const auto& [entry, pending] : world.pending_edits)
    if (force || elapsed(pending.last_change, now, revision_delay)) due.push_back(entry);
  for (const auto& entry : due) take_auto_revision(world, entry);
}

BodyOutcome save_revision(LiveWorld& world, std::string_view entry, const std::optional<std::string>& name,
                          const std::optional<std::string>& fallback_author) {
  // The pending edits are taken out before anything can fail, so every outcome below clears them
  // and the next flush doesn't repeat this revision. Edits made later start a new record.
  std::optional<PendingEdits> pending;
  if (auto found = world.pending_edits.find(entry); found != world.pending_edits.end()) {
    pending = std::move(found->second);
    world.pending_edits.erase(found);
  }
  const Document* doc = find_doc(world, entry);
  if (!doc) return {};
  const json::Value* body = body_object(*doc);
  // A missing format compares unequal too, so an entry without a body is refused like one still in
  // plain HTML.
  if (body_text(body, "format") != "yjs") return std::unexpected(api_error(409, never_edited_text));
  const std::string html(body_text(body, "html").value_or(""));
  auto latest = TRY(latest_revision(world.db, entry));
  if (latest && latest->html == html) {
    if (!name) return {};
    TRY(rename_revision(world.db, entry, latest->id, name));
    push_revisions(world, entry);
    return {};
  }
  // Without pending authors or a fallback the list stays empty and the revision is stored all the
  // same.
  std::vector<std::string> authors;
  if (pending && !pending->authors.empty())
    authors.assign(pending->authors.begin(), pending->authors.end());
  else if (fallback_author)
    authors.push_back(*fallback_author);
  TRY(insert_revision(world.db, entry, static_cast<std::int64_t>(now_millis()), authors, name, html));
  push_revisions(world, entry);
  return {};
}

void take_auto_revision(LiveWorld& world, std::string_view entry) {
  // A refusal is possible here: updates may have come in while no snapshot has yet set the format
  // to "yjs".
  auto saved = save_revision(world, entry, std::nullopt, std::nullopt);
  if (saved) return;
  // No session asked for this revision, so the failure ends here.
  if (saved.error().kind == ErrorKind::refusal)
    named_logger("kestu_server::world")->error("could not take a revision: {} entry={}", saved.error().message, entry);
  else
    log_failure(saved.error(), fmt::format("an automatic revision of entry {}", entry));
}

ApiResult<std::vector<RevisionItem>> list_revisions(LiveWorld& world, std::string_view entry) {
  std::vector<RevisionItem> list;
  // Id 0 stands for the imported text, which has no row of its own. It comes first and carries no
  // time and no authors.
  if (imported_original(find_doc(world, entry))) list.push_back(RevisionItem{0, std::nullopt, {}, "Imported original"});
  auto rows = TRY(list_revision_rows(world.db, entry));
  for (auto& row : rows)
    list.push_back(RevisionItem{row.id, static_cast<std::uint64_t>(row.created), std::move(row.authors), std::move(row.name)});
  return list;
}

void push_revisions(LiveWorld& world, std::string_view entry) {
  const Document* doc = find_doc(world, entry);
  if (!doc || !world.sessions) return;
  auto list = list_revisions(world, entry);
  if (!list) {
    log_failure(list.error(), fmt::format("sending the history of entry {}", entry));
    return;
  }
  // One text for every owner: it is written once.
  const std::string text = server_msg_text(RevisionsOutMsg{std::string(entry), std::move(*list)});
  // Goes by access rather than participation, so owners who don't have the text open get the new
  // list as well.
  for (auto& [id, session] : world.sessions->sessions)
    if (access_level(world.docs, session.user, *doc) == shared::AccessLevel::owner) send_text(*session.sender, text);
}

}  // namespace kestu::server
