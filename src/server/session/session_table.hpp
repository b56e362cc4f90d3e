#pragma once
// The running world's table of connected browsers. Every operation runs with the
// running-world lock held and never waits: messages go into each connection's outbox, which
// its writer drains.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/richtext/reader_languages.hpp"
#include "server/richtext/redact.hpp"
#include "server/session/outbox.hpp"
#include "server/world/apply.hpp"
#include "server/world/live_world.hpp"
#include "server/world/server_msg.hpp"

namespace kestu::server {

// What a client holds of the world.
struct HeldView {
  ReaderLanguages languages;  // as of the join or the last fan-out that changed it
  // Every document the client holds, with the view it was last sent under.
  std::unordered_map<std::string, ViewContext, IdHash, std::equal_to<>> docs;

  bool operator==(const HeldView&) const = default;
};

// One connected WebSocket.
struct LiveSession {
  SessionUser user;  // as it was at the join
  std::shared_ptr<Outbox> sender;
  // Sessions whose users see every document the same way (one user's, or GM-level users')
  // and that hold the same documents under the same views share one: a fan-out works out
  // what changed for all of them at once, and changes it for all of them.
  std::shared_ptr<HeldView> held;
};

struct SessionTable {
  std::unordered_map<std::uint64_t, LiveSession> sessions;
};

// Queues `welcome` with every document the user may see, registers the session and sends
// presence to everyone; answers the new session id (never reused within one run). A user who
// already has as many sessions as one user may have loses the oldest, ended with `closed`.
std::uint64_t join_session(LiveWorld& world, SessionUser user, std::shared_ptr<Outbox> sender);
// Whether a GM-level user has a session at the table.
bool any_gm_session(const LiveWorld& world);
// Harmless for an id that is gone.
void leave_session(LiveWorld& world, std::uint64_t session_id);
void send_to_session(LiveWorld& world, std::uint64_t session_id, const ServerMsg& message);
void send_notice(LiveWorld& world, std::uint64_t session_id, std::string text);
// Answers the session `backlinks` with the entries its user may see that link to `entry`;
// nothing goes out when the session is gone.
void send_backlinks(LiveWorld& world, std::uint64_t session_id, std::string_view entry);
void notice_gms(LiveWorld& world, std::string_view text);
void broadcast_presence(LiveWorld& world);
// Ends every session with `closed` {reason}.
void close_all_sessions(LiveWorld& world, std::string_view reason);
// Gives the running world another build of its game system (documents are checked against
// it from now on) and tells every session `system_changed`.
void set_world_system(LiveWorld& world, std::shared_ptr<const GameSystem> system);
// Takes the new member list; sessions whose user no longer matches are closed.
void reload_members(LiveWorld& world, std::vector<SessionUser> members);

// Relays a client's transient scene data to every other session whose user may see the
// document; nothing is stored and the sender is told nothing. Data too large for any outbox
// is dropped.
void relay_broadcast(LiveWorld& world, std::uint64_t sender_id, std::string scene, json::Value data);

// Tells every session what a kept batch changed, as far as its user may see it.
void broadcast_applied(LiveWorld& world, const AppliedBatch& applied);

// The listener a launched world is given: tells every session what a kept batch changed and
// closes the texts of entries their editors may no longer edit.
void fan_out_batch(LiveWorld& world, const AppliedBatch& applied);

}  // namespace kestu::server
