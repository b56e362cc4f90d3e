/*
 * Hands one lock to coroutines and blocking threads through a single queue of callbacks. Both ways
 * of locking take a free lock at once and otherwise queue a callback; unlock, reached through the
 * Guard, either clears locked_ or runs the oldest callback with locked_ still true, so no newcomer
 * can slip in between. state_mutex_ covers only this bookkeeping and is never held across a
 * suspension.
 */
#include "server/core/async_mutex.hpp"

#include <future>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestu::server {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released first; overwriting the pointer alone would leave that mutex
    // locked for good.
    if (mutex_) mutex_->unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (mutex_) mutex_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken where the coroutine runs: posting its resumption would only hand it
  // to another thread (and wake one) for nothing.
  {
    std::lock_guard hold(state_mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        std::unique_lock hold(state_mutex_);
        // Checked again because the holder may have unlocked since the first look; queueing now
        // could leave a waiter that nobody wakes.
        if (!locked_) {
          locked_ = true;
          hold.unlock();
          boost::asio::post(executor, std::move(handler));
          return;
        }
        waiters_.emplace_back([handler = std::move(handler), executor]() mutable {
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  auto handed_over = std::make_shared<std::promise<void>>();
  auto done = handed_over->get_future();
  {
    std::lock_guard hold(state_mutex_);
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    // The callback shares ownership of the promise, so set_value can finish even if the woken
    // thread has already returned.
    waiters_.emplace_back([handed_over] { handed_over->set_value(); });
  }
  done.wait();
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard hold(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the lock stays taken: it passes to that waiter
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard hold(state_mutex_);
  return waiters_.size();
}

}  // namespace kestu::server
