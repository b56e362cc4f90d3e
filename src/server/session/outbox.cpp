#include "server/session/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "server/core/test_limits.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

// What the queues of all connections may hold together. Past it the queues holding the most
// are cut short with `closed`, the largest first, until the rest fits again: clients that stop
// reading cost the server at most this much, whoever and however many they are, and a client
// that keeps reading holds next to nothing and is never the one cut. Peer tests lower it with
// KESTU_TEST_OUTBOX_BUDGET_MIB.
constexpr std::size_t outboxes_byte_budget = std::size_t{512} * 1024 * 1024;

std::size_t byte_budget() {
  static const std::size_t budget = [] {
    if (auto mib = test_limit_from_environment("KESTU_TEST_OUTBOX_BUDGET_MIB"))
      return static_cast<std::size_t>(*mib * 1024 * 1024);
    return outboxes_byte_budget;
  }();
  return budget;
}

std::chrono::steady_clock::duration turn_wait() {
  static const std::chrono::steady_clock::duration wait =
      test_seconds_from_environment("KESTU_TEST_WELCOME_WAIT_SECONDS").value_or(welcome_turn_wait);
  return wait;
}

}  // namespace

// The user's welcome turn while a queue or its welcome holds it: passed on when let go, unless a
// join that waited too long took it over meanwhile.
struct WelcomeTurn {
  std::string user_id;
  std::function<void()> end_connection;  // its holder's
  std::chrono::steady_clock::time_point taken_at = std::chrono::steady_clock::now();
  bool taken_over = false;  // under the turns' mutex
  ~WelcomeTurn();
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(asio::any_io_executor executor);
  ~Outbox();

  std::mutex mutex;
  std::deque<OutgoingFrame> frames;
  // What counts against the queue's own limit: every frame but a welcome, shared ones in full.
  std::size_t held = 0;
  bool closed = false;
  // Taken by take_welcome_turn, handed to the welcome this queue takes next.
  std::shared_ptr<WelcomeTurn> welcome_turn;
  // One pending wake-up is enough: the writer looks at the whole queue when it wakes.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

namespace {

// Every outbox of the process and the memory they hold together, for the budget: each frame's
// own text, and each shared text once while any queue holds it.
struct OutboxRegistry {
  std::mutex mutex;  // taken before an outbox's own mutex, never while holding one
  std::vector<Outbox*> outboxes;
  std::atomic<std::size_t> bytes{0};
};

// Never destroyed: an outbox may outlive the statics of the program.
OutboxRegistry& registry() {
  static OutboxRegistry* all = new OutboxRegistry;
  return *all;
}

// The writers to wake when this thread's WriterWakes ends; one met twice in a row is kept
// once, the rest of the doubles go when it ends.
struct PendingWakes {
  std::vector<std::shared_ptr<Outbox>> outboxes;
};
thread_local PendingWakes* pending_wakes = nullptr;

void wake_writer(Outbox& outbox) {
  if (pending_wakes) {
    std::vector<std::shared_ptr<Outbox>>& outboxes = pending_wakes->outboxes;
    if (outboxes.empty() || outboxes.back().get() != &outbox) outboxes.push_back(outbox.shared_from_this());
    return;
  }
  outbox.wake.try_send(boost::system::error_code{});
}

// A shared text is counted by the budget when its first queue place takes it and released when
// its last lets go; a welcome by nothing.
void count_taken_locked(Outbox& outbox, const OutgoingFrame& frame) {
  if (frame.welcome) return;
  const std::size_t size = frame.text().size();
  outbox.held += size;
  if (!frame.shared || frame.shared->queued.fetch_add(1) == 0) registry().bytes += size;
}

void count_let_go_locked(Outbox& outbox, const OutgoingFrame& frame) {
  if (frame.welcome) return;
  const std::size_t size = frame.text().size();
  outbox.held -= size;
  if (!frame.shared || frame.shared->queued.fetch_sub(1) == 1) registry().bytes -= size;
}

void push_locked(Outbox& outbox, OutgoingFrame frame) {
  count_taken_locked(outbox, frame);
  if (frame.last) outbox.closed = true;
  outbox.frames.push_back(std::move(frame));
}

void clear_locked(Outbox& outbox) {
  for (const OutgoingFrame& frame : outbox.frames) count_let_go_locked(outbox, frame);
  outbox.frames.clear();
}

OutgoingFrame closed_frame(std::string reason) {
  OutgoingFrame frame;
  frame.own.reserve(128);
  write_server_msg(frame.own, ClosedMsg{std::move(reason)});
  frame.last = true;
  return frame;
}

bool ends_with_closed(const Outbox& outbox) { return !outbox.frames.empty() && outbox.frames.back().last; }

// What the queue holds behind its welcome but for its own `closed`: how far its client is behind.
std::size_t droppable_locked(const Outbox& outbox) {
  return outbox.held - (ends_with_closed(outbox) ? outbox.frames.back().text().size() : 0);
}

// Drops what is queued but for the `closed` it ends with, if any: the client still learns why
// its connection ends. Answers whether there was one.
bool discard_before_closed_locked(Outbox& outbox) {
  std::optional<OutgoingFrame> own_closed;
  if (ends_with_closed(outbox)) {
    own_closed = std::move(outbox.frames.back());
    outbox.frames.pop_back();
    count_let_go_locked(outbox, *own_closed);
  }
  clear_locked(outbox);
  if (!own_closed) return false;
  push_locked(outbox, std::move(*own_closed));
  return true;
}

// Drops what is queued and ends the queue with `closed`: its own, when it already ends with
// one, else one with the fell-behind reason.
void cut_short_locked(Outbox& outbox) {
  if (!discard_before_closed_locked(outbox)) push_locked(outbox, closed_frame(std::string(fell_behind_reason)));
}

// Cuts short the queues furthest behind until all of them together fit the budget. Cutting a
// queue frees the texts it shares only once every other queue holding them lets go too, so
// the clients furthest behind go first, however many it takes.
void keep_within_budget() {
  OutboxRegistry& all = registry();
  if (all.bytes.load(std::memory_order_relaxed) <= byte_budget()) return;
  std::lock_guard registry_lock(all.mutex);
  while (all.bytes.load() > byte_budget()) {
    Outbox* largest = nullptr;
    std::size_t most = 0;
    for (Outbox* outbox : all.outboxes) {
      std::lock_guard lock(outbox->mutex);
      if (std::size_t droppable = droppable_locked(*outbox); droppable > most) {
        most = droppable;
        largest = outbox;
      }
    }
    if (!largest) return;
    {
      std::lock_guard lock(largest->mutex);
      cut_short_locked(*largest);
    }
    largest->wake.try_send(boost::system::error_code{});
  }
}

}  // namespace

Outbox::Outbox(asio::any_io_executor executor) : wake(std::move(executor), 1) {
  OutboxRegistry& all = registry();
  std::lock_guard lock(all.mutex);
  all.outboxes.push_back(this);
}

Outbox::~Outbox() {
  OutboxRegistry& all = registry();
  std::lock_guard lock(all.mutex);
  std::erase(all.outboxes, this);
  clear_locked(*this);
}

std::string server_msg_text(const ServerMsg& message) {
  std::string text;
  text.reserve(128);
  write_server_msg(text, message);
  return text;
}

std::shared_ptr<Outbox> make_outbox(asio::any_io_executor executor) {
  return std::make_shared<Outbox>(std::move(executor));
}

SharedText share_text(std::string text) { return std::make_shared<const SharedMessage>(std::move(text)); }

SharedText shared_server_msg_text(const ServerMsg& message) { return share_text(server_msg_text(message)); }

std::size_t bytes_held_by_outboxes() { return registry().bytes.load(); }

namespace {

void send_frame(Outbox& outbox, OutgoingFrame frame) {
  {
    std::lock_guard lock(outbox.mutex);
    // A welcome dropped here gives its turn back with it.
    if (frame.welcome) frame.welcome_turn = std::move(outbox.welcome_turn);
    if (outbox.closed) return;
    if (!frame.welcome && outbox.held + frame.text().size() > outbox_byte_limit) cut_short_locked(outbox);
    else push_locked(outbox, std::move(frame));
  }
  wake_writer(outbox);
  keep_within_budget();
}

}  // namespace

void send(Outbox& outbox, const ServerMsg& message) {
  // A join always gets its whole welcome, however large the world: a client is behind only by
  // what queues after it.
  send_frame(outbox, OutgoingFrame{server_msg_text(message), nullptr, false, std::holds_alternative<WelcomeMsg>(message)});
}

void send_text(Outbox& outbox, std::string text) { send_frame(outbox, OutgoingFrame{std::move(text), nullptr}); }

void send_shared_text(Outbox& outbox, SharedText text) { send_frame(outbox, OutgoingFrame{{}, std::move(text)}); }

void send_closed(Outbox& outbox, std::string reason) {
  OutgoingFrame frame = closed_frame(std::move(reason));
  {
    std::lock_guard lock(outbox.mutex);
    if (outbox.closed) return;
    push_locked(outbox, std::move(frame));
  }
  wake_writer(outbox);
}

void close_outbox(Outbox& outbox, bool discard) {
  {
    std::lock_guard lock(outbox.mutex);
    outbox.closed = true;
    // A closed queue takes no welcome: the turn it waited to give one goes to the next join.
    outbox.welcome_turn.reset();
    if (discard) discard_before_closed_locked(outbox);
  }
  wake_writer(outbox);
}

namespace {

using TurnWake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A join waiting for its user's welcome turn.
struct TurnWaiter {
  TurnWake wake;
  bool granted = false;  // under the turns' mutex: the turn was passed to it
};

// A user's turn: who holds it (none while it passes to a join that has yet to wake), and the
// joins waiting for it, oldest first.
struct UserTurn {
  WelcomeTurn* holder = nullptr;
  std::vector<TurnWaiter*> waiting;
};

// The users whose welcome turn is held.
struct WelcomeTurns {
  std::mutex mutex;  // taken after an outbox's own mutex, never before one
  std::unordered_map<std::string, UserTurn> held;
};

// Never destroyed: a turn may be given back after the statics of the program are gone.
WelcomeTurns& welcome_turns() {
  static WelcomeTurns* turns = new WelcomeTurns;
  return *turns;
}

// Passes the user's turn to the newest join waiting for it, or frees it.
void pass_welcome_turn_locked(WelcomeTurns& turns, const std::string& user_id) {
  auto found = turns.held.find(user_id);
  if (found == turns.held.end()) return;
  found->second.holder = nullptr;
  std::vector<TurnWaiter*>& waiting = found->second.waiting;
  if (waiting.empty()) {
    turns.held.erase(found);
    return;
  }
  TurnWaiter* newest = waiting.back();
  waiting.pop_back();
  newest->granted = true;
  newest->wake.try_send(boost::system::error_code{});
}

// A wait that ends without taking its turn, cancelled or destroyed, leaves the line, or passes
// on the turn it was given meanwhile.
struct LeaveTurnLine {
  const std::string& user_id;
  TurnWaiter& waiter;
  bool armed = true;

  ~LeaveTurnLine() {
    if (!armed) return;
    WelcomeTurns& turns = welcome_turns();
    std::lock_guard lock(turns.mutex);
    if (waiter.granted) pass_welcome_turn_locked(turns, user_id);
    else if (auto found = turns.held.find(user_id); found != turns.held.end()) std::erase(found->second.waiting, &waiter);
  }
};

// Once `waiter` has waited its time: the turn for it, taken from a holder that has held it as
// long, whose connection is to end (returned). Otherwise none, and `due` is when to look again:
// each holder has that long to get its welcome out, also one that took the turn meanwhile.
std::function<void()> take_over_turn_locked(WelcomeTurns& turns, const std::string& user_id, TurnWaiter& waiter,
                                            std::chrono::steady_clock::time_point& due) {
  if (waiter.granted) return {};
  UserTurn& user = turns.held.at(user_id);
  const auto now = std::chrono::steady_clock::now();
  if (!user.holder || now < user.holder->taken_at + turn_wait()) {
    due = (user.holder ? user.holder->taken_at : now) + turn_wait();
    return {};
  }
  user.holder->taken_over = true;
  std::function<void()> end = std::move(user.holder->end_connection);
  user.holder = nullptr;
  std::erase(user.waiting, &waiter);
  waiter.granted = true;
  return end;
}

}  // namespace

WelcomeTurn::~WelcomeTurn() {
  WelcomeTurns& turns = welcome_turns();
  std::lock_guard lock(turns.mutex);
  if (!taken_over) pass_welcome_turn_locked(turns, user_id);
}

asio::awaitable<bool> take_welcome_turn(Outbox& outbox, std::string user_id, std::function<void()> end_connection) {
  using namespace asio::experimental::awaitable_operators;
  WelcomeTurns& turns = welcome_turns();
  TurnWaiter waiter{TurnWake(outbox.wake.get_executor(), 1)};
  {
    std::lock_guard lock(turns.mutex);
    auto [user, free] = turns.held.try_emplace(user_id);
    waiter.granted = free;
    if (!free) user->second.waiting.push_back(&waiter);
  }
  if (!waiter.granted) {
    LeaveTurnLine line{user_id, waiter};
    asio::steady_timer timer(outbox.wake.get_executor());
    auto due = std::chrono::steady_clock::now() + turn_wait();
    for (;;) {
      timer.expires_at(due);
      auto woken = co_await (waiter.wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woken.index() == 0) {
        if (std::get<0>(std::get<0>(woken))) co_return false;
        break;
      }
      if (std::get<0>(std::get<1>(woken))) co_return false;
      std::function<void()> end;
      {
        std::lock_guard lock(turns.mutex);
        end = take_over_turn_locked(turns, user_id, waiter, due);
        if (!waiter.granted) continue;
      }
      if (end) end();
      break;
    }
    line.armed = false;
  }
  auto turn = std::make_shared<WelcomeTurn>(user_id, std::move(end_connection));
  {
    std::lock_guard lock(turns.mutex);
    turns.held.at(user_id).holder = turn.get();
  }
  std::lock_guard lock(outbox.mutex);
  outbox.welcome_turn = std::move(turn);
  co_return true;
}

WriterWakes::WriterWakes() : outermost_(pending_wakes == nullptr) {
  if (outermost_) pending_wakes = new PendingWakes;
}

WriterWakes::~WriterWakes() {
  if (!outermost_) return;
  std::unique_ptr<PendingWakes> wakes(std::exchange(pending_wakes, nullptr));
  std::ranges::sort(wakes->outboxes);
  auto doubles = std::ranges::unique(wakes->outboxes);
  wakes->outboxes.erase(doubles.begin(), doubles.end());
  std::map<asio::execution_context*, std::vector<std::shared_ptr<Outbox>>> by_context;
  for (std::shared_ptr<Outbox>& outbox : wakes->outboxes) {
    asio::execution_context& context = asio::query(outbox->wake.get_executor(), asio::execution::context);
    by_context[&context].push_back(std::move(outbox));
  }
  for (auto& [context, outboxes] : by_context) {
    asio::any_io_executor executor = outboxes.front()->wake.get_executor();
    asio::post(executor, [outboxes = std::move(outboxes)] {
      for (const std::shared_ptr<Outbox>& outbox : outboxes) outbox->wake.try_send(boost::system::error_code{});
    });
  }
}

namespace {

// Takes the queue's first frame out of its counts.
OutgoingFrame take_front_locked(Outbox& outbox) {
  OutgoingFrame taken = std::move(outbox.frames.front());
  outbox.frames.pop_front();
  count_let_go_locked(outbox, taken);
  return taken;
}

}  // namespace

asio::awaitable<std::optional<OutgoingFrame>> next_frame(Outbox& outbox) {
  for (;;) {
    std::optional<OutgoingFrame> taken;
    {
      std::lock_guard lock(outbox.mutex);
      if (!outbox.frames.empty()) taken = take_front_locked(outbox);
      else if (outbox.closed) co_return std::nullopt;
    }
    if (taken) co_return std::move(taken);
    auto [error] = co_await outbox.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
  }
}

void take_queued_frames(Outbox& outbox, std::vector<OutgoingFrame>& group, std::size_t byte_limit) {
  std::size_t bytes = 0;
  for (const OutgoingFrame& frame : group) bytes += frame.text().size();
  std::lock_guard lock(outbox.mutex);
  while (!outbox.frames.empty() && (group.empty() || !group.back().last) &&
         bytes + outbox.frames.front().text().size() <= byte_limit) {
    bytes += outbox.frames.front().text().size();
    group.push_back(take_front_locked(outbox));
  }
}

}  // namespace kestu::server
