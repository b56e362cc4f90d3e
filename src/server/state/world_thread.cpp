#include "server/state/world_thread.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace kestu::server {

namespace asio = boost::asio;

namespace {

void post_turn(AppState& state, SubmitGroupRunner run);

// Takes the batches of this turn off the queue (at least one, then while the bounds allow);
// a turn for the rest is posted at once. Called with the queue's mutex held.
std::vector<QueuedSubmit*> take_turn_locked(AppState& state, SubmitGroupRunner run) {
  std::vector<QueuedSubmit*>& waiting = state.submits.waiting;
  std::size_t count = 0;
  std::size_t bytes = 0;
  while (count < waiting.size() && count < submit_turn_batch_limit &&
         (count == 0 || bytes + waiting[count]->frame_bytes <= submit_turn_byte_limit)) {
    bytes += waiting[count]->frame_bytes;
    ++count;
  }
  std::vector<QueuedSubmit*> taken(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count));
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count));
  if (waiting.empty()) state.submits.turn_posted = false;
  else post_turn(state, run);
  return taken;
}

asio::awaitable<void> submit_turn(AppState& state, SubmitGroupRunner run) {
  std::vector<QueuedSubmit*> taken;
  {
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    {
      std::lock_guard lock(state.submits.mutex);
      taken = take_turn_locked(state, run);
    }
    WriterWakes wakes;
    run(state.live, taken);
  }
  // A resumed batch's connection may be gone at once, and the state with the last of them.
  for (QueuedSubmit* submit : taken) std::exchange(submit->resume, nullptr)();
}

void post_turn(AppState& state, SubmitGroupRunner run) {
  asio::co_spawn(state.world_thread.executor(), submit_turn(state, run), asio::detached);
}

}  // namespace

SubmitQueue::~SubmitQueue() {
  // A wait that never resumes is ended by dropping its handler, which ends the waiting
  // coroutine and with it the queued batch: the handlers are taken out first.
  std::vector<std::move_only_function<void()>> ended;
  for (QueuedSubmit* submit : waiting) ended.push_back(std::move(submit->resume));
  waiting.clear();
}

asio::awaitable<bool> submit_on_world_thread(AppState& state, QueuedSubmit& submit, SubmitGroupRunner run) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        submit.resume = [handler = std::move(handler)]() mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        };
        bool post = false;
        {
          std::lock_guard lock(state.submits.mutex);
          state.submits.waiting.push_back(&submit);
          post = !std::exchange(state.submits.turn_posted, true);
        }
        if (post) post_turn(state, run);
      },
      asio::use_awaitable);
  co_return submit.handled;
}

}  // namespace kestu::server
