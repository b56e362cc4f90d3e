#pragma once
// The running world's work on its own thread. What is meant for it waits in lanes, each in
// arrival order: one for each user's jobs of on_world_thread, one for the server's own, and one
// for each live-table connection's messages. A turn of the thread takes a bounded share from each lane that has work, takes the
// running-world lock once and works through it, so that messages that arrive together cost one
// hand-off between threads and one player's queue delays another's message by at most one turn.
// Each user's share of the thread's time is counted: a user who has used it waits while others
// have work, and once others wait the schema checks of its work get only what the share has left.
// Runtime threads only read, parse and write sockets; the op engine, its commits, the fan-out and
// the world database's other statements run here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/core/principal.hpp"
#include "server/session/outbox.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/world/client_msg.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server {

// Queues `job` for the world thread and resumes, on the caller's executor, once it has run
// there under the running-world lock. It waits in the lane of `payer`'s jobs and its time is
// charged to `payer`'s share; without a payer (the server's own work: saves, start-up) in the
// server's lane, charged to no one. Call it holding no running-world lock.
boost::asio::awaitable<void> run_on_world_thread(AppState& state, const Principal* payer,
                                                 std::move_only_function<void(std::optional<LiveWorld>&)> job);

// Runs `job(state.live)` on the world thread under the running-world lock, after everything
// queued there before it. The job must not throw and gets the world as it is then (empty while
// no game runs). The writers of the messages it sends are woken together once its turn ends
// (WriterWakes). A job done for someone is charged to them (`payer`: the caller of a route, the
// user of an AI key, the joining session's user); one without is the server's own. Call it
// holding no running-world lock.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, std::optional<LiveWorld>&>> run_job_on_world_thread(AppState& state,
                                                                                                   const Principal* payer,
                                                                                                   Job& job) {
  using Result = std::invoke_result_t<Job&, std::optional<LiveWorld>&>;
  if constexpr (std::is_void_v<Result>) {
    co_await run_on_world_thread(state, payer, [&](std::optional<LiveWorld>& live) { job(live); });
  } else {
    std::optional<Result> result;
    co_await run_on_world_thread(state, payer, [&](std::optional<LiveWorld>& live) { result.emplace(job(live)); });
    co_return std::move(*result);
  }
}
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, std::optional<LiveWorld>&>> on_world_thread(AppState& state,
                                                                                           const Principal& payer,
                                                                                           Job job) {
  co_return co_await run_job_on_world_thread(state, &payer, job);
}
// The server's own work, charged to no one.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, std::optional<LiveWorld>&>> on_world_thread(AppState& state, Job job) {
  co_return co_await run_job_on_world_thread(state, nullptr, job);
}

// Runs `job(world)`, which answers an ApiResult, on the world thread while the running world
// is still the one a gate admitted (`world_id`); 409 "no game in session" otherwise. Charged to
// `payer`, the caller the gate admitted.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, LiveWorld&>> on_admitted_world(AppState& state, const Principal& payer,
                                                                                 const std::string& world_id, Job job) {
  using Result = std::invoke_result_t<Job&, LiveWorld&>;
  co_return co_await on_world_thread(state, payer, [&](std::optional<LiveWorld>& live) -> Result {
    if (!live || live->world.id != world_id) return std::unexpected(no_game_in_session());
    return job(*live);
  });
}

// A user's share of the world thread's time: it holds at most `user_world_time_share`
// (a little more than one schema check may take) and fills again at that much per
// `user_world_time_window` (a tenth of the thread), so that one user's work takes at most that
// part of the thread while others have work. A share used up leaves its user's work waiting
// while others' is, and cuts its schema checks short once another user's work waits for the
// thread, even when it arrives while the check runs; a check still gets `user_check_time_floor`
// of its own processor time, so that quick checks pass whatever the share holds. While no other
// user's work waits (idle players at the table, the server's own saves) a check is not bounded
// by its user's share: it gets its full allowance.
inline constexpr std::chrono::milliseconds user_world_time_share{260};
inline constexpr std::chrono::milliseconds user_world_time_window{2600};
inline constexpr std::chrono::milliseconds user_check_time_floor{1};
// The refusal of a check cut short by its user's share.
inline constexpr std::string_view share_used_text =
    "your changes have used up their share of the server's time for now; try again in a moment";

// World thread only, once made.
struct UserShare {
  std::chrono::steady_clock::duration left = user_world_time_share;  // below zero once overdrawn
  std::chrono::steady_clock::time_point counted_at;
  std::chrono::steady_clock::duration cost_per_piece{};  // what one of its pieces of work took lately
  // Within a turn: its pieces taken, the time they were planned to take, the time they took.
  std::size_t turn_pieces = 0;
  std::chrono::steady_clock::duration turn_planned{};
  std::chrono::steady_clock::duration turn_spent{};
};

struct WorldWork;  // world_thread.cpp

// Work that waits for the world thread, in the order it is handled.
struct WorldLane {
  WorldLane();
  ~WorldLane();
  WorldLane(const WorldLane&) = delete;
  WorldLane& operator=(const WorldLane&) = delete;
  std::deque<std::unique_ptr<WorldWork>> waiting;  // under the queue's mutex
  bool in_rotation = false;                        // under the queue's mutex
  UserShare* share = nullptr;  // its user's (set under the queue's mutex); none for the server's own
};

// A user's part of the world thread: its share, and the lane of its jobs.
struct UserWorld {
  UserShare share;
  WorldLane jobs;
};

struct WorldQueue {
  WorldQueue();
  ~WorldQueue();  // ends the waits of jobs whose turn never came
  WorldQueue(const WorldQueue&) = delete;
  WorldQueue& operator=(const WorldQueue&) = delete;
  std::mutex mutex;
  WorldLane jobs;  // on_world_thread's without a payer: the server's own
  // The lanes that have work waiting, each once, in the order their turns come.
  std::deque<WorldLane*> rotation;
  bool turn_posted = false;  // a turn is on its way to the world thread
  // By share key, under the mutex, each made at its user's first work and kept; what each share
  // holds is the world thread's.
  std::map<ShareKey, UserWorld> users;
  // The shares whose checks are bounded by what they have left once others wait (written by the
  // world thread under the mutex; empty outside such work), and whether another user's work
  // waits: set as it is queued, read by the checks as they run.
  std::vector<const UserShare*> bounded;
  std::atomic<bool> others_wait{false};
};

struct TableMessage;
// Handles a run of live-table messages that follow one another in a turn, in order, on the
// world thread under the running-world lock.
using TableMessageRunner = void (*)(std::optional<LiveWorld>& live, std::span<TableMessage* const> messages);

struct ReaderRoom;  // world_thread.cpp

// A live-table connection as the world thread sees it. Its queued messages hold it, so it
// outlives the connection task while any of them waits.
struct TableConnection {
  std::string world_id;  // the world it joined
  SessionUser user;
  std::shared_ptr<Outbox> outbox;  // its own
  std::uint64_t session_id = 0;
  TableMessageRunner run = nullptr;
  // World thread only: a message of its found the world it joined no longer running; the
  // connection is ending and its later messages are dropped.
  bool ended = false;
  // Under the queue's mutex: its messages queued and not yet handled, and the wait of its reader
  // while they reach the bounds below.
  std::size_t queued_messages = 0;
  std::size_t queued_bytes = 0;
  std::shared_ptr<ReaderRoom> room;
  WorldLane lane;  // its messages, and the jobs queued in their place
};

// How far a connection's reader reads ahead of the world thread: past either bound it reads no
// further until the world thread has handled half of what waits. A single message is queued
// whatever its size.
inline constexpr std::size_t table_read_ahead_message_limit = 256;
inline constexpr std::size_t table_read_ahead_byte_limit = std::size_t{4} * 1024 * 1024;  // of frames

// `run` handles the connection's messages; its reader's waits resume on `reader_executor`.
std::shared_ptr<TableConnection> make_table_connection(boost::asio::any_io_executor reader_executor,
                                                       SessionUser user, std::shared_ptr<Outbox> outbox,
                                                       TableMessageRunner run);

// What a reader hands the world thread: a client message, or a notice for the connection's own
// queue (a bad message's) that must leave after the answers to the messages before it.
using TablePayload = std::variant<ClientMsg, NoticeMsg>;

// One message of a live-table connection, waiting for the world thread.
struct TableMessage {
  std::shared_ptr<TableConnection> connection;
  TablePayload payload;
  std::size_t frame_bytes = 0;  // the size of the frame it came in
};

// What one turn takes at most (always at least one piece of work): enough to share a commit
// among a full table's moves and a hand-off among a burst of typing, few enough that the first
// message of a turn waits for little else. Jobs count against the first bound only. Within them
// a turn deals one piece at a time from each lane, the server's jobs and then the lanes of users
// with most of their share left first, and takes a user's further pieces only while what they took
// lately fits in `world_turn_user_time` and in what its share has left; the lanes of users
// whose share is used wait while other lanes have work.
inline constexpr std::size_t world_turn_work_limit = 64;
inline constexpr std::size_t world_turn_byte_limit = std::size_t{1} * 1024 * 1024;  // of frames
// How long one user's pieces of a turn may take, by what they took lately.
inline constexpr std::chrono::milliseconds world_turn_user_time{5};

// Queues the message for the world thread without waiting for it to be handled: the
// connection's messages are handled in the order they were queued, each turn's run of them by
// the connection's runner. Waits only while the connection has reached its read-ahead bounds;
// false when that wait was cancelled. Unless `hand_over`, the world thread is not woken for it
// yet (it is when the bounds are reached): a reader that has more messages at hand hands them
// over with the last one, all at once.
boost::asio::awaitable<bool> queue_table_message(AppState& state, const std::shared_ptr<TableConnection>& connection,
                                                 TablePayload payload, std::size_t frame_bytes, bool hand_over = true);
// Wakes the world thread for what was queued without `hand_over`, unless a turn is on its way.
void hand_over_table_messages(AppState& state);

// As run_on_world_thread, in the connection's lane: after the messages it queued before, and
// counted against its user's share.
boost::asio::awaitable<void> run_after_table_messages(AppState& state, const std::shared_ptr<TableConnection>& connection,
                                                      std::move_only_function<void(std::optional<LiveWorld>&)> job);

// For a runner, as it goes: the world thread's time from now to the next call (or the run's
// end) is spent on `message`, and counts against its user's share; once others wait, the schema
// checks made meanwhile get what the share has left. The time of a run before its first call is shared
// evenly among its messages.
void working_on(const TableMessage& message);

}  // namespace kestu::server
