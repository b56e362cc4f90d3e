#pragma once
// A connection's outgoing queue: many senders put messages in without ever waiting (they run
// under the running-world lock), one writer takes them out. Messages are written as JSON
// text on the way in, so that the queue can count its bytes: a client that stops reading
// fills at most `outbox_byte_limit` of memory, then its connection is ended with `closed`; and
// all queues together hold at most a server-wide budget, past which the queues holding the
// most are ended the same way. A join's welcome holds the whole world the user may see, so it
// is counted by neither: the limits are for what queues behind it, and one user's joins take
// turns, so that a user holds one unsent welcome however many tabs they open.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/world/server_msg.hpp"

namespace kestu::server {

inline constexpr std::size_t outbox_byte_limit = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view fell_behind_reason = "the connection fell too far behind the table";

class Outbox;

std::shared_ptr<Outbox> make_outbox(boost::asio::any_io_executor executor);

// Puts the message in; dropped once the queue is closed. A message that would take the queue
// past its limit empties it and ends it with `closed`; one that takes all queues past their
// budget does so to the queues holding the most. A `welcome` goes in whole, whatever its size.
void send(Outbox& outbox, const ServerMsg& message);
// The same for a message already written (`server_msg_text`).
void send_text(Outbox& outbox, std::string text);

// One written message for many queues: each holds the same bytes, and the fan-out to a full
// table costs a reference per connection rather than a copy. It is memory held once, and the
// server-wide budget counts it once: from the moment the first queue takes it until the last
// lets it go. Each queue's own limit counts it in full, as that queue holds it.
struct SharedMessage {
  explicit SharedMessage(std::string written) : text(std::move(written)) {}
  const std::string text;
  mutable std::atomic<std::size_t> queued{0};  // how many queue places hold it now
};
using SharedText = std::shared_ptr<const SharedMessage>;
SharedText share_text(std::string text);
void send_shared_text(Outbox& outbox, SharedText text);
// A message as the queues hold it.
std::string server_msg_text(const ServerMsg& message);
SharedText shared_server_msg_text(const ServerMsg& message);
// Puts `closed` {reason} in as the last message; nothing after it is taken.
void send_closed(Outbox& outbox, std::string reason);
// Closes the queue: later messages are dropped and the writer ends once it has taken what
// is already queued. With `discard`, only a `closed` it ends with is kept: whatever else is
// dropped, the reason the connection ends is its last frame.
void close_outbox(Outbox& outbox, bool discard);

// The joins of one user take turns with their welcomes. A welcome holds the whole world the
// user may see and counts against no queue's limits, so that a big world can be joined; one
// user's tabs that read nothing must not each hold one. Waits while another queue's welcome
// for the same user is not yet sent, then holds the user's turn for this queue until the
// welcome it queues next is sent or let go, or the queue ends without one. The turn goes to
// the newest of the joins waiting: a user coming back is not kept behind tabs left stalled.
// Nor behind a tab that takes its welcome slowly: a join that has waited `welcome_turn_wait`
// calls the holder's `end_connection` (the user came back; that tab goes) and takes the turn.
// `end_connection` may be called from any thread, also after its connection has ended.
// False, holding nothing, when the wait was cancelled.
boost::asio::awaitable<bool> take_welcome_turn(Outbox& outbox, std::string user_id,
                                               std::function<void()> end_connection);
// A few seconds: far longer than a welcome takes to leave for a client that reads it. Peer
// tests shorten it with KESTU_TEST_WELCOME_WAIT_SECONDS.
inline constexpr std::chrono::seconds welcome_turn_wait{5};

// A frame as a queue holds it and the writer takes it: its own text, or one shared with other
// queues, which the writer sends from where it lies rather than from a copy.
struct OutgoingFrame {
  std::string own;
  SharedText shared;
  bool last = false;     // a `closed` message: nothing follows it
  bool welcome = false;  // a join's welcome: counted against no limit
  // A welcome's: its user's welcome turn, passed on when the frame is let go.
  std::shared_ptr<const void> welcome_turn = nullptr;

  std::string_view text() const { return shared ? std::string_view(shared->text) : std::string_view(own); }
};

// What the queues of all connections hold together, as the server-wide budget counts it.
std::size_t bytes_held_by_outboxes();

// While one lives on a thread, the messages this thread puts into queues go in at once, but
// their writers are woken when it ends, with one post to each runtime thread that runs any of
// them: a fan-out to fifty connections wakes each runtime thread once, not each connection.
class WriterWakes {
 public:
  WriterWakes();
  ~WriterWakes();
  WriterWakes(const WriterWakes&) = delete;
  WriterWakes& operator=(const WriterWakes&) = delete;

 private:
  bool outermost_ = false;  // one inside another leaves the waking to the outer one
};

// The next frame, waiting while the queue is empty; none once the queue is closed and empty.
boost::asio::awaitable<std::optional<OutgoingFrame>> next_frame(Outbox& outbox);
// Adds the frames queued now to `group`, in order, while the texts of the group stay within
// `byte_limit` together, and none after a `closed`: what a writer sends with one write.
void take_queued_frames(Outbox& outbox, std::vector<OutgoingFrame>& group, std::size_t byte_limit);

}  // namespace kestu::server
