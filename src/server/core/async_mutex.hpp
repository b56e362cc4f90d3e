#pragma once
// A mutex that a coroutine awaits instead of blocking its runtime thread. The holder may await
// (for example work on the blocking pool) while it holds it; waiters resume in arrival order on
// their own executors.
//
// Threads that are not runtime workers (start-up before serving, the blocking pool, tests) take
// it with lock_blocking.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kestu::server {

class AsyncMutex {
 public:
  // Held until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  Guard lock_blocking();
  // How many wait for the lock now; lets a test wait until a task has reached it.
  std::size_t waiting();

 private:
  void unlock();

  std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;  // each resumes one waiter, the lock handed over
};

}  // namespace kestu::server
