#pragma once
// Co-edited entry texts: the live world is the hub between the editors of one entry's text.
// It answers an opening editor with what it lacks, applies and relays updates, relays the
// editors' awareness (never stored), saves the text into the world database on a quiet-time
// policy and takes automatic revisions of edited entries. Everything runs with the
// running-world lock held and never waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"
#include "server/session/outbox.hpp"
#include "server/world/live_world.hpp"
#include "server/world/server_msg.hpp"

namespace kestu::server {

// A text message's outcome. Its failure's text is what the session is told; a refusal (a
// text that isn't open, bad input) is the user's, a storage failure (the world database
// failed, a stored text that can't be read) is logged where the session is told.
using BodyOutcome = ApiResult<void>;

// Decoded-size limits of the payloads, in bytes.
inline constexpr std::uint64_t body_state_vector_limit = 16384;
inline constexpr std::uint64_t body_update_limit = 2097152;
inline constexpr std::uint64_t body_init_limit = 4194304;
inline constexpr std::uint64_t body_awareness_limit = 16384;
inline constexpr std::uint64_t body_document_limit = 8388608;
// The reader HTML of an entry's text, in UTF-8 bytes.
inline constexpr std::uint64_t body_html_limit = 4194304;

// The refusal of a text over `limit` bytes, the limit named in MB.
std::string text_too_long(std::uint64_t limit);

// The four client messages; a failure goes to fail_body.
BodyOutcome body_open(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string_view sv);
BodyOutcome body_update(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update);
BodyOutcome body_init(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update);
BodyOutcome body_awareness(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string update);
void body_close(LiveWorld& world, std::uint64_t session, std::string_view entry);
// An editor's rendering of its text, stored as the entry's reader HTML (body format "yjs") so
// that readers who never open the editor see the current text. The session keeps its place in
// the text whatever happens.
BodyOutcome body_snapshot(LiveWorld& world, std::uint64_t session, std::string_view entry, std::string html);
// Takes the session out of the text and tells it why, on its own outbox, when `outcome` failed;
// a storage failure is logged there.
void fail_body(LiveWorld& world, std::uint64_t session, Outbox& own, std::string_view entry, const BodyOutcome& outcome);

// The session leaves every text it has open.
void leave_bodies(LiveWorld& world, std::uint64_t session);
// After every kept batch: editors who may no longer edit their entry, or whose entry is gone,
// leave its text with `body_closed`.
void close_deleted_bodies(LiveWorld& world);

// The session's user when it may edit the entry (owner access), else the reason.
ApiResult<SessionUser> check_body_edit(const LiveWorld& world, std::uint64_t session, std::string_view entry);

// Saves every open co-edited text that is due (every one with `force`) into the world
// database, then takes the automatic revisions that are due (every pending one with `force`).
// Every other change is written as it is applied.
void flush_bodies(LiveWorld& world, bool force);

// Writes one open text when it is due (always when forced and unsaved); false when the write
// failed, in which case the text stays marked unsaved and is tried again.
bool save_body(LiveWorld& world, std::string_view entry, bool force);

// The text the entry came with from an import (data.body.original when a JSON string).
std::optional<std::string> imported_original(const Document* doc);

// A revision of the entry's current reader HTML, authored by the pending editors (else the
// fallback); an unchanged text stores nothing (a name renames the latest revision instead).
BodyOutcome save_revision(LiveWorld& world, std::string_view entry, const std::optional<std::string>& name,
                          const std::optional<std::string>& fallback_author);
// save_revision without name or fallback; a failure is logged.
void take_auto_revision(LiveWorld& world, std::string_view entry);
ApiResult<std::vector<RevisionItem>> list_revisions(LiveWorld& world, std::string_view entry);
// Sends the entry's history to every session whose user owns the entry; a history that
// can't be read is logged and sends nothing.
void push_revisions(LiveWorld& world, std::string_view entry);

}  // namespace kestu::server
