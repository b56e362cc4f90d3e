#pragma once
// The running world's table of connected browsers. Every operation runs with the
// running-world lock held and never waits: messages go into each connection's outbox, which
// its writer drains.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  // When this session was last told that a broadcast of its was dropped, for each reason.
  std::chrono::steady_clock::time_point too_large_noticed{}, too_fast_noticed{};
};

// Scene broadcasts carry transient data (a pointer, a ping, a ruler): small and a few a
// second. These bounds lie far above what a client sends and keep one user from filling the
// queues of everyone who sees the scene: a broadcast's text as relayed, and what one user's
// connections together may relay in a second (a second's worth may go at once). Peer tests
// raise both with KESTU_TEST_BROADCAST_MIB.
inline constexpr std::size_t broadcast_byte_limit = 64 * 1024;
inline constexpr std::size_t broadcast_bytes_per_second = 256 * 1024;
inline constexpr std::string_view broadcast_too_large_text = "The broadcast was dropped: it is larger than 64 KiB";
inline constexpr std::string_view broadcast_too_fast_text = "The broadcast was dropped: more than 256 KiB a second";
// A sender is told of its dropped broadcasts once an interval for each reason, not once a
// broadcast: a flood of tiny ones must not become a flood of notices in its own queue.
inline constexpr std::chrono::seconds broadcast_drop_notice_interval{1};

// What one user may still relay: bytes, refilled at `per_second` up to one second's worth.
struct BroadcastAllowance {
  double bytes = 0;
  std::chrono::steady_clock::time_point refilled{};
};

// Takes `size` bytes from the allowance as it stands at `now`; false, taking nothing, when
// fewer are left.
bool take_broadcast_bytes(BroadcastAllowance& allowance, std::size_t size, std::size_t per_second,
                          std::chrono::steady_clock::time_point now);

struct SessionTable {
  std::unordered_map<std::uint64_t, LiveSession> sessions;
  // By user id: the users who broadcast while the world runs, at most its members.
  std::unordered_map<std::string, BroadcastAllowance> broadcast_allowances;
};

// Queues `welcome` with every document the user may see, registers the session and sends
// presence to everyone; answers the new session id (never reused within one run). A user who
// already has as many sessions as one user may have loses the oldest, ended with `closed`.
std::uint64_t join_session(LiveWorld& world, SessionUser user, std::shared_ptr<Outbox> sender);
// The reason a session ends when its user's role or name changed or they are no longer a
// member; a join that finds them so gives the same reason.
inline constexpr std::string_view role_changed_reason = "your role in this game changed";

// A session joined by join_member_session, and its user as the world's members give them.
struct MemberSession {
  std::uint64_t id = 0;
  SessionUser user;
};

// Joins the member `user_id` as the world's member list gives them now: the role and name a
// gate read earlier may have changed since. None, joining nothing, when they are no longer a
// member.
std::optional<MemberSession> join_member_session(LiveWorld& world, std::string_view user_id,
                                                 std::shared_ptr<Outbox> sender);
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
// document; nothing is stored. A broadcast past `broadcast_byte_limit`, or past what its user
// may relay this second, is dropped, and the text for the sender's notice is the answer,
// unless the sender was given the same notice less than `broadcast_drop_notice_interval` ago;
// a sender gone, a document missing or hidden from the sender drop it silently.
std::optional<std::string_view> relay_broadcast(LiveWorld& world, std::uint64_t sender_id, std::string scene,
                                                json::Value data);

// Tells every session what a kept batch changed, as far as its user may see it.
void broadcast_applied(LiveWorld& world, const AppliedBatch& applied);

// The listener a launched world is given: tells every session what a kept batch changed and
// closes the texts of entries their editors may no longer edit.
void fan_out_batch(LiveWorld& world, const AppliedBatch& applied);

}  // namespace kestu::server
