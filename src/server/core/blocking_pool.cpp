/*
 * Runs queued jobs on a fixed set of threads that share one mutex, one condition variable and two
 * sets of queues. post sorts a job by who pays for it and wakes one thread; serve picks the next
 * job under the mutex and runs it without. run_here lets such a job be a coroutine, driven to its
 * end on the pool thread.
 */
#include "server/core/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/core/taking_turns.hpp"

namespace kestu::server {

namespace {

// The server's own queue takes its turns among the signed-in users' under the key no user has.
const ShareKey server_own{};

}  // namespace

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  TakingTurns first;      // the server's own and the signed-in users'
  TakingTurns strangers;  // served only while `first` is empty
  std::vector<std::thread> threads;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !first.empty() || !strangers.empty(); });
      // Tested before the queues are, so stopping drops whatever is still queued.
      if (stopping) return;
      std::function<void()> job = first.empty() ? strangers.take() : first.take();
      lock.unlock();
      job();
      // Destroys what the job captured while the mutex is free; a destructor that posts to this
      // pool would otherwise deadlock.
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  // A request for 0 threads still starts one, or posted jobs would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard hold(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& thread : impl_->threads) thread.join();
}

void BlockingPool::post(const Principal* principal, std::function<void()> job) {
  {
    std::lock_guard hold(impl_->mutex);
    if (!principal)
      impl_->first.add(server_own, std::move(job));
    else if (principal->signed_in())
      impl_->first.add(share_key(*principal), std::move(job));
    else
      impl_->strangers.add(share_key(*principal), std::move(job));
  }
  impl_->wake.notify_one();
}

BlockingPool& blocking_pool() {
  // hardware_concurrency may return 0 when the count is unknown; that gives 2 threads, as 1 does,
  // while 8 gives 8.
  static BlockingPool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

namespace blocking_detail {

void run_here(boost::asio::awaitable<void> job) {
  boost::asio::io_context here;
  boost::asio::co_spawn(here, std::move(job), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  // Returns once the coroutine has finished; an exception rethrown by the completion handler
  // leaves through this call.
  here.run();
}

}  // namespace blocking_detail

}  // namespace kestu::server
