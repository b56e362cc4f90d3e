#include "server/state/world_thread.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestu::server {

namespace asio = boost::asio;

// A job of on_world_thread, with the resumption of its caller.
struct WorldJob {
  std::move_only_function<void(std::optional<LiveWorld>&)> run;
  std::move_only_function<void()> resume;
};

struct WorldWork {
  std::variant<WorldJob, TableMessage> what;
};

// Wakes a reader that waits for room. One pending wake-up is enough: the reader looks at its
// counts again when it wakes.
struct ReaderRoom {
  explicit ReaderRoom(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool waiting = false;  // under the queue's mutex
};

namespace {

void post_turn(AppState& state);

std::size_t work_bytes(const WorldWork& work) {
  const auto* message = std::get_if<TableMessage>(&work.what);
  return message ? message->frame_bytes : 0;
}

// Takes the work of this turn off the queue (at least one, then while the bounds allow); a turn
// for the rest is posted at once. Called with the queue's mutex held.
std::vector<std::unique_ptr<WorldWork>> take_turn_locked(AppState& state) {
  std::deque<std::unique_ptr<WorldWork>>& waiting = state.world_queue.waiting;
  std::size_t count = 0;
  std::size_t bytes = 0;
  while (count < waiting.size() && count < world_turn_work_limit &&
         (count == 0 || bytes + work_bytes(*waiting[count]) <= world_turn_byte_limit)) {
    bytes += work_bytes(*waiting[count]);
    ++count;
  }
  std::vector<std::unique_ptr<WorldWork>> taken;
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    taken.push_back(std::move(waiting.front()));
    waiting.pop_front();
  }
  if (waiting.empty()) state.world_queue.turn_posted = false;
  else post_turn(state);
  return taken;
}

// Runs the turn's work in order: a job alone, a run of table messages of one runner together.
void run_turn(std::optional<LiveWorld>& live, std::span<const std::unique_ptr<WorldWork>> taken) {
  std::vector<TableMessage*> messages;
  for (std::size_t i = 0; i < taken.size();) {
    if (auto* job = std::get_if<WorldJob>(&taken[i]->what)) {
      job->run(live);
      ++i;
      continue;
    }
    messages.clear();
    TableMessageRunner run = std::get<TableMessage>(taken[i]->what).connection->run;
    for (; i < taken.size(); ++i) {
      auto* message = std::get_if<TableMessage>(&taken[i]->what);
      if (!message || message->connection->run != run) break;
      messages.push_back(message);
    }
    run(live, messages);
  }
}

bool at_read_ahead_bound(const TableConnection& connection) {
  return connection.queued_messages >= table_read_ahead_message_limit ||
         connection.queued_bytes >= table_read_ahead_byte_limit;
}

bool has_room_to_wake(const TableConnection& connection) {
  return connection.queued_messages <= table_read_ahead_message_limit / 2 &&
         connection.queued_bytes <= table_read_ahead_byte_limit / 2;
}

// After a turn: the handled messages leave their connections' counts, a reader waiting for room
// wakes once half of its connection's messages are handled, and the callers of the jobs resume.
void finish_turn(AppState& state, std::vector<std::unique_ptr<WorldWork>>& taken) {
  {
    std::lock_guard lock(state.world_queue.mutex);
    for (const std::unique_ptr<WorldWork>& work : taken) {
      auto* message = std::get_if<TableMessage>(&work->what);
      if (!message) continue;
      TableConnection& connection = *message->connection;
      connection.queued_messages -= 1;
      connection.queued_bytes -= message->frame_bytes;
      if (connection.room->waiting && has_room_to_wake(connection)) {
        connection.room->waiting = false;
        connection.room->wake.try_send(boost::system::error_code{});
      }
    }
  }
  // A resumed caller may end at once, and the state with the last of them.
  for (std::unique_ptr<WorldWork>& work : taken)
    if (auto* job = std::get_if<WorldJob>(&work->what)) std::exchange(job->resume, nullptr)();
}

asio::awaitable<void> world_turn(AppState& state) {
  std::vector<std::unique_ptr<WorldWork>> taken;
  {
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    {
      std::lock_guard lock(state.world_queue.mutex);
      taken = take_turn_locked(state);
    }
    WriterWakes wakes;
    run_turn(state.live, taken);
  }
  finish_turn(state, taken);
}

void post_turn(AppState& state) { asio::co_spawn(state.world_thread.executor(), world_turn(state), asio::detached); }

// Queues the work; the first piece of work after a turn took the last posts the next turn, when
// it is to be handed over now. Work left waiting goes with the next that is, or with a turn
// already posted.
void queue_locked(AppState& state, std::unique_ptr<WorldWork> work, bool hand_over, bool& post) {
  state.world_queue.waiting.push_back(std::move(work));
  post = hand_over && !std::exchange(state.world_queue.turn_posted, true);
}

}  // namespace

WorldQueue::WorldQueue() = default;

WorldQueue::~WorldQueue() {
  // A job that never runs ends its caller's wait by dropping the resumption, which ends the
  // waiting coroutine: the resumptions are taken out first.
  std::vector<std::move_only_function<void()>> ended;
  for (std::unique_ptr<WorldWork>& work : waiting)
    if (auto* job = std::get_if<WorldJob>(&work->what)) ended.push_back(std::move(job->resume));
  waiting.clear();
}

asio::awaitable<void> run_on_world_thread(AppState& state, std::move_only_function<void(std::optional<LiveWorld>&)> job) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = std::make_unique<WorldWork>(WorldJob{
            std::move(job),
            [handler = std::move(handler)]() mutable {
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor, std::move(handler));
            },
        });
        bool post = false;
        {
          std::lock_guard lock(state.world_queue.mutex);
          queue_locked(state, std::move(work), true, post);
        }
        if (post) post_turn(state);
      },
      asio::use_awaitable);
}

std::shared_ptr<TableConnection> make_table_connection(asio::any_io_executor reader_executor, SessionUser user,
                                                       std::shared_ptr<Outbox> outbox, TableMessageRunner run) {
  auto connection = std::make_shared<TableConnection>();
  connection->user = std::move(user);
  connection->outbox = std::move(outbox);
  connection->run = run;
  connection->room = std::make_shared<ReaderRoom>(std::move(reader_executor));
  return connection;
}

asio::awaitable<bool> queue_table_message(AppState& state, const std::shared_ptr<TableConnection>& connection,
                                          TablePayload payload, std::size_t frame_bytes, bool hand_over) {
  auto work = std::make_unique<WorldWork>(TableMessage{connection, std::move(payload), frame_bytes});
  bool post = false;
  bool full = false;
  {
    std::lock_guard lock(state.world_queue.mutex);
    connection->queued_messages += 1;
    connection->queued_bytes += frame_bytes;
    // A reader that waits for room has handed over what it waits on.
    full = connection->room->waiting = at_read_ahead_bound(*connection);
    queue_locked(state, std::move(work), hand_over || full, post);
  }
  if (post) post_turn(state);
  while (full) {
    auto [error] = co_await connection->room->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
    std::lock_guard lock(state.world_queue.mutex);
    full = connection->room->waiting = at_read_ahead_bound(*connection);
  }
  co_return true;
}

void hand_over_table_messages(AppState& state) {
  bool post = false;
  {
    std::lock_guard lock(state.world_queue.mutex);
    post = !state.world_queue.waiting.empty() && !std::exchange(state.world_queue.turn_posted, true);
  }
  if (post) post_turn(state);
}

}  // namespace kestu::server
