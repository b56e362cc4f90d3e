#include "server/state/world_thread.hpp"


#include <algorithm>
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

#include "server/systems/json_schema.hpp"

namespace kestu::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A job of on_world_thread, with the resumption of its caller; one queued in a connection's
// lane holds the connection, as its messages do.
struct WorldJob {
  std::move_only_function<void(std::optional<LiveWorld>&)> run;
  std::move_only_function<void()> resume;
  std::shared_ptr<TableConnection> connection;
};

struct WorldWork {
  std::variant<WorldJob, TableMessage> what;
  WorldLane* lane = nullptr;  // where it waited
};

WorldLane::WorldLane() = default;
WorldLane::~WorldLane() = default;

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

// The share fills again with the time that has passed since it was last counted.
void fill_share(UserShare& share, Clock::time_point now) {
  constexpr auto fill_divisor = user_world_time_window / user_world_time_share;
  if (share.left < user_world_time_share)
    share.left = std::min<Clock::duration>(user_world_time_share, share.left + (now - share.counted_at) / fill_divisor);
  share.counted_at = now;
}

Clock::duration left_of(const WorldLane& lane) { return lane.share ? lane.share->left : Clock::duration::max(); }

// Whether the turn may take the lane's next piece, for its user: the first of the turn always;
// more while what its pieces took lately fits in what its share has left and in one turn's part.
bool fits_share(WorldLane& lane) {
  UserShare* share = lane.share;
  if (!share) return true;
  if (share->turn_pieces > 0 &&
      share->turn_planned + share->cost_per_piece > std::min<Clock::duration>(share->left, world_turn_user_time))
    return false;
  share->turn_pieces += 1;
  share->turn_planned += share->cost_per_piece;
  return true;
}

// Takes the work of this turn off the lanes (at least one piece, then while the bounds allow);
// a turn for the rest is posted at once. Called with the queue's mutex held.
std::vector<std::unique_ptr<WorldWork>> take_turn_locked(AppState& state) {
  WorldQueue& queue = *state.world_queue;
  const Clock::time_point now = Clock::now();
  std::vector<WorldLane*> serving;
  for (WorldLane* lane : queue.rotation) {
    if (!lane->share) continue;
    fill_share(*lane->share, now);
    lane->share->turn_pieces = 0;
    lane->share->turn_planned = {};
  }
  // Lanes whose users have used their share wait while any other lane has work.
  auto within_share = [](const WorldLane* lane) { return left_of(*lane) > Clock::duration::zero(); };
  const bool others_wait = std::ranges::any_of(queue.rotation, within_share);
  for (WorldLane* lane : queue.rotation)
    if (!others_wait || within_share(lane)) serving.push_back(lane);
  std::ranges::stable_sort(serving, std::ranges::greater{}, [](WorldLane* lane) { return left_of(*lane); });

  std::vector<std::unique_ptr<WorldWork>> taken;
  std::vector<std::size_t> taken_from(serving.size(), 0);
  std::size_t bytes = 0;
  for (bool dealt = true; dealt && taken.size() < world_turn_work_limit;) {
    dealt = false;
    for (std::size_t at = 0; at < serving.size() && taken.size() < world_turn_work_limit; ++at) {
      WorldLane& lane = *serving[at];
      if (taken_from[at] == lane.waiting.size()) continue;
      const std::size_t next_bytes = work_bytes(*lane.waiting[taken_from[at]]);
      if (!taken.empty() && bytes + next_bytes > world_turn_byte_limit) continue;
      if (!fits_share(lane)) continue;
      bytes += next_bytes;
      taken.push_back(std::move(lane.waiting[taken_from[at]++]));
      dealt = true;
    }
  }

  // Lanes not served keep their places at the front; those served go to the back, in the order
  // they were served, while they have work left.
  std::vector<WorldLane*> served;
  for (std::size_t at = 0; at < serving.size(); ++at) {
    if (taken_from[at] == 0) continue;
    WorldLane& lane = *serving[at];
    lane.waiting.erase(lane.waiting.begin(), lane.waiting.begin() + static_cast<std::ptrdiff_t>(taken_from[at]));
    served.push_back(&lane);
  }
  std::deque<WorldLane*> rotation;
  for (WorldLane* lane : queue.rotation)
    if (std::ranges::find(served, lane) == served.end()) rotation.push_back(lane);
  for (WorldLane* lane : served) {
    if (lane->waiting.empty()) lane->in_rotation = false;
    else rotation.push_back(lane);
  }
  queue.rotation = std::move(rotation);
  if (queue.rotation.empty()) queue.turn_posted = false;
  else post_turn(state);
  return taken;
}

// Who the world thread's time is being spent on within a turn, and since when: each piece
// that work stands for takes an even part of it from its user's share. The time is counted as
// the thread is held, as a neighbour waiting behind it sees it and as a schema check's bound
// counts it: on a loaded machine a user's work holds the thread longer, and spends its share as fast.
struct TurnMeter {
  AppState* state = nullptr;
  std::span<const std::unique_ptr<WorldWork>> taken;  // the turn's work
  std::size_t next = 0;  // the first piece of it after those the time is being spent on
  Clock::time_point since = Clock::now();
  std::vector<UserShare*> on;  // one for each piece, none for the server's own job
};

thread_local TurnMeter* current_meter = nullptr;

void count_time(TurnMeter& meter) {
  const Clock::time_point now = Clock::now();
  const Clock::duration spent = now - meter.since;
  meter.since = now;
  if (meter.on.empty()) return;
  const Clock::duration each = spent / static_cast<Clock::rep>(meter.on.size());
  for (UserShare* share : meter.on) {
    if (!share) continue;
    share->left -= each;
    share->turn_spent += each;
  }
}

// Whether other users than those of `on` have work waiting for the world thread: later in this
// turn, or queued. Work that arrives later sets the queue's flag as it is queued. The server's
// own work (saves, start-up) is no one's: it waits a check's allowance as it waits any other
// work, and a save on its timer would otherwise refuse a user alone at random. Called with the
// queue's mutex held.
bool others_wait_locked(const TurnMeter& meter, std::span<UserShare* const> on) {
  auto others = [&](const WorldLane* lane) { return lane->share && std::ranges::find(on, lane->share) == on.end(); };
  for (std::size_t at = meter.next; at < meter.taken.size(); ++at)
    if (others(meter.taken[at]->lane)) return true;
  return std::ranges::any_of(meter.state->world_queue->rotation, others);
}

// From now on the time is spent on work for these shares (the pieces of the turn before
// `next`). Their checks get the least that any of them has left once others wait: a share
// bounds its user only while others wait.
void spend_on(TurnMeter& meter, std::vector<UserShare*> on, std::size_t next) {
  count_time(meter);
  meter.on = std::move(on);
  meter.next = next;
  std::optional<Clock::duration> most;
  for (UserShare* share : meter.on) {
    if (!share) {
      most.reset();
      break;
    }
    most = std::min(most.value_or(share->left), share->left);
  }
  WorldQueue& queue = *meter.state->world_queue;
  if (!most || *most >= user_world_time_share) {
    // Only the world thread writes `bounded`: it may read it unlocked.
    if (!queue.bounded.empty()) {
      std::lock_guard lock(queue.mutex);
      queue.bounded.clear();
    }
    limit_check_time(std::nullopt);
    return;
  }
  const bool alone = std::ranges::adjacent_find(meter.on, std::ranges::not_equal_to{}) == meter.on.end();
  {
    std::lock_guard lock(queue.mutex);
    queue.bounded.assign(meter.on.begin(), meter.on.end());
    queue.others_wait = !alone || others_wait_locked(meter, meter.on);
  }
  limit_check_time(CheckTimeLimit{std::max<Clock::duration>(*most, user_check_time_floor), share_used_text, &queue.others_wait});
}

// Runs the turn's work in order: a job alone, a run of table messages of one runner together.
void run_turn(AppState& state, std::optional<LiveWorld>& live, std::span<const std::unique_ptr<WorldWork>> taken) {
  TurnMeter meter;
  meter.state = &state;
  meter.taken = taken;
  current_meter = &meter;
  std::vector<TableMessage*> messages;
  for (std::size_t i = 0; i < taken.size();) {
    if (auto* job = std::get_if<WorldJob>(&taken[i]->what)) {
      spend_on(meter, {taken[i]->lane->share}, i + 1);
      job->run(live);
      ++i;
      continue;
    }
    messages.clear();
    std::vector<UserShare*> on;
    TableMessageRunner run = std::get<TableMessage>(taken[i]->what).connection->run;
    for (; i < taken.size(); ++i) {
      auto* message = std::get_if<TableMessage>(&taken[i]->what);
      if (!message || message->connection->run != run) break;
      messages.push_back(message);
      on.push_back(taken[i]->lane->share);
    }
    spend_on(meter, std::move(on), i);
    run(live, messages);
  }
  count_time(meter);
  limit_check_time(std::nullopt);
  if (!state.world_queue->bounded.empty()) {
    std::lock_guard lock(state.world_queue->mutex);
    state.world_queue->bounded.clear();
  }
  current_meter = nullptr;
  // What a user's pieces took lately plans its next turns: at once when they grow, halving
  // each turn when they shrink.
  for (const std::unique_ptr<WorldWork>& work : taken) {
    UserShare* share = work->lane->share;
    if (!share || share->turn_pieces == 0) continue;
    share->cost_per_piece = std::max(share->turn_spent / static_cast<Clock::rep>(share->turn_pieces), share->cost_per_piece / 2);
    share->turn_pieces = 0;
    share->turn_spent = {};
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
    std::lock_guard lock(state.world_queue->mutex);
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
      std::lock_guard lock(state.world_queue->mutex);
      taken = take_turn_locked(state);
    }
    WriterWakes wakes;
    run_turn(state, state.live, taken);
  }
  finish_turn(state, taken);
}

void post_turn(AppState& state) { asio::co_spawn(state.world_thread.executor(), world_turn(state), asio::detached); }

// Queues the work in its lane; the first piece of work after a turn took the last posts the
// next turn, when it is to be handed over now. Work left waiting goes with the next that is, or
// with a turn already posted. Another user's work ends the full allowance of a check whose
// user's share is low: from then on the check gets what the share has left.
void queue_locked(WorldQueue& queue, std::unique_ptr<WorldWork> work, bool hand_over, bool& post) {
  WorldLane& lane = *work->lane;
  if (lane.share && !queue.bounded.empty() && std::ranges::find(queue.bounded, lane.share) == queue.bounded.end())
    queue.others_wait = true;
  lane.waiting.push_back(std::move(work));
  if (!std::exchange(lane.in_rotation, true)) queue.rotation.push_back(&lane);
  post = hand_over && !std::exchange(queue.turn_posted, true);
}

// What the world thread keeps for `key`'s user, its share made full at its first work.
UserWorld& user_world_locked(WorldQueue& queue, const ShareKey& key) {
  auto [at, made] = queue.users.try_emplace(key);
  if (made) {
    at->second.share.counted_at = Clock::now();
    at->second.jobs.share = &at->second.share;
  }
  return at->second;
}

// The share of the connection's user, given at its first message.
void give_share_locked(WorldQueue& queue, TableConnection& connection) {
  if (connection.lane.share) return;
  connection.lane.share = &user_world_locked(queue, share_key(signed_in_user(connection.user.id))).share;
}

// Queues the job in the connection's lane, else in the payer's lane of jobs, else in the server's.
asio::awaitable<void> queue_job(AppState& state, const ShareKey* payer, std::shared_ptr<TableConnection> connection,
                                std::move_only_function<void(std::optional<LiveWorld>&)> job) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        WorldQueue& queue = *state.world_queue;
        TableConnection* in_place_of = connection.get();
        auto work = std::make_unique<WorldWork>(WorldWork{
            WorldJob{
                std::move(job),
                [handler = std::move(handler)]() mutable {
                  auto executor = asio::get_associated_executor(handler);
                  asio::post(executor, std::move(handler));
                },
                std::move(connection),
            },
            nullptr,
        });
        bool post = false;
        {
          std::lock_guard lock(queue.mutex);
          if (in_place_of) {
            give_share_locked(queue, *in_place_of);
            work->lane = &in_place_of->lane;
          } else {
            work->lane = payer ? &user_world_locked(queue, *payer).jobs : &queue.jobs;
          }
          queue_locked(queue, std::move(work), true, post);
        }
        if (post) post_turn(state);
      },
      asio::use_awaitable);
}

}  // namespace

WorldQueue::WorldQueue() = default;

WorldQueue::~WorldQueue() {
  // A job that never runs ends its caller's wait by dropping the resumption, which ends the
  // waiting coroutine: the resumptions are taken out first. A connection's lane may end with
  // its last message, so its work is moved out before it is dropped.
  std::vector<std::move_only_function<void()>> ended;
  std::vector<std::unique_ptr<WorldWork>> dropped;
  for (WorldLane* lane : rotation) {
    for (std::unique_ptr<WorldWork>& work : lane->waiting) {
      if (auto* job = std::get_if<WorldJob>(&work->what)) ended.push_back(std::move(job->resume));
      dropped.push_back(std::move(work));
    }
    lane->waiting.clear();
  }
  rotation.clear();
  dropped.clear();
}

asio::awaitable<void> run_on_world_thread(AppState& state, const Principal* payer,
                                          std::move_only_function<void(std::optional<LiveWorld>&)> job) {
  std::optional<ShareKey> key;
  if (payer) key = share_key(*payer);
  co_await queue_job(state, key ? &*key : nullptr, nullptr, std::move(job));
}

asio::awaitable<void> run_after_table_messages(AppState& state, const std::shared_ptr<TableConnection>& connection,
                                               std::move_only_function<void(std::optional<LiveWorld>&)> job) {
  co_await queue_job(state, nullptr, connection, std::move(job));
}

void working_on(const TableMessage& message) {
  if (!current_meter) return;
  // The pieces after it are those of the turn after the message's own.
  std::size_t next = 0;
  while (next < current_meter->taken.size() && std::get_if<TableMessage>(&current_meter->taken[next]->what) != &message)
    ++next;
  spend_on(*current_meter, {message.connection->lane.share}, std::min(next + 1, current_meter->taken.size()));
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
  auto work = std::make_unique<WorldWork>(WorldWork{TableMessage{connection, std::move(payload), frame_bytes}, &connection->lane});
  WorldQueue& queue = *state.world_queue;
  bool post = false;
  bool full = false;
  {
    std::lock_guard lock(queue.mutex);
    give_share_locked(queue, *connection);
    connection->queued_messages += 1;
    connection->queued_bytes += frame_bytes;
    // A reader that waits for room has handed over what it waits on.
    full = connection->room->waiting = at_read_ahead_bound(*connection);
    queue_locked(queue, std::move(work), hand_over || full, post);
  }
  if (post) post_turn(state);
  while (full) {
    auto [error] = co_await connection->room->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
    std::lock_guard lock(queue.mutex);
    full = connection->room->waiting = at_read_ahead_bound(*connection);
  }
  co_return true;
}

void hand_over_table_messages(AppState& state) {
  WorldQueue& queue = *state.world_queue;
  bool post = false;
  {
    std::lock_guard lock(queue.mutex);
    post = !queue.rotation.empty() && !std::exchange(queue.turn_posted, true);
  }
  if (post) post_turn(state);
}

}  // namespace kestu::server
