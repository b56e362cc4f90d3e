#pragma once
// The blocking pool: slow work that must not hold up the runtime's workers (SQLite, files, world
// loading, AI searches) runs here. Database and world work holds its lock while it runs here, so
// no runtime thread ever waits for it. Password hashing has a lane of its own.
//
// The pool takes turns. A job charged to a principal waits in that principal's queue (by share
// key); a job charged to no one is the server's own (saves, start-up, world life cycle) and waits
// in a queue of its own. A free thread takes the oldest job of the next queue in the rotation,
// one job a queue a turn: the server's own queue and the signed-in users' queues share one
// rotation, and strangers' queues are served only while that rotation is empty. So a flood of
// jobs from one principal holds up another by at most a turn each, signed-in users never wait
// behind strangers, and a save waits for at most one job from each user. Jobs run to the end
// once started; nothing is refused.
//
// A job run while its caller holds a lock that other pool jobs wait for with lock_blocking (the
// server database, the world lock) stays the server's own: charged to a stranger it would wait
// behind users' jobs, some of them holding pool threads while they wait for that lock. The
// server's own jobs keep the order they were queued in among themselves.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/api_error.hpp"
#include "server/core/principal.hpp"

namespace kestu::server {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Lets running jobs finish; jobs still queued are dropped unrun.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` charged to `principal`, or as the server's own when it is null.
  void post(const Principal* principal, std::function<void()> job);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One pool for the whole process, as many threads as cores and at least two.
BlockingPool& blocking_pool();

// Queues `job` on the process's pool as the server's own.
inline void post_blocking(std::function<void()> job) { blocking_pool().post(nullptr, std::move(job)); }

namespace blocking_detail {

// What a job threw, if anything; a completion that takes a bare exception_ptr would be rethrown
// by use_awaitable in the caller.
struct Thrown {
  std::exception_ptr failure;
};

// Runs `job` on `pool` (charged as post says) and resumes on the caller's executor with the
// exception it threw, if any. `job` stays in the caller's frame until then.
template <class Job>
boost::asio::awaitable<std::exception_ptr> run_on(BlockingPool& pool, const Principal* principal, Job& job) {
  Thrown thrown = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Thrown)>(
      [&pool, principal, &job](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post(principal, [shared, work, &job]() mutable {
          Thrown thrown;
          try {
            job();
          } catch (...) {
            thrown.failure = std::current_exception();
          }
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared, thrown]() mutable { std::move(*shared)(thrown); });
          work.reset();
        });
      },
      boost::asio::use_awaitable);
  co_return thrown.failure;
}

// Runs a coroutine to its end on the calling thread.
void run_here(boost::asio::awaitable<void> job);

template <class Result>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<Result> job, std::optional<Result>& result) {
  result.emplace(co_await std::move(job));
}

template <class Result>
boost::asio::awaitable<ApiResult<Result>> run_blocking_as(std::optional<Principal> principal,
                                                          boost::asio::awaitable<Result> job) {
  std::optional<Result> result;
  auto run = [&] { run_here(keep_result(std::move(job), result)); };
  std::exception_ptr failure = co_await run_on(blocking_pool(), principal ? &*principal : nullptr, run);
  std::string text = "the blocking job failed";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
    }
  } else if (result) {
    co_return std::move(*result);
  }
  co_return std::unexpected(api_error(500, text));
}

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool_as(std::optional<Principal> principal, Job job) {
  using Result = std::invoke_result_t<Job&>;
  const Principal* charged = principal ? &*principal : nullptr;
  if constexpr (std::is_void_v<Result>) {
    std::exception_ptr failure = co_await run_on(blocking_pool(), charged, job);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    auto run = [&] { result.emplace(job()); };
    std::exception_ptr failure = co_await run_on(blocking_pool(), charged, run);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace blocking_detail

// Runs `job` (not yet started) on the blocking pool as the server's own, or charged to
// `principal` (copied; name it before the co_await, as g++ 12 mishandles temporaries there), and resumes on the caller's executor with its result. The job must not wait for
// anything outside itself. A job that throws becomes 500 with the runtime's description.
template <class Result>
boost::asio::awaitable<ApiResult<Result>> run_blocking(boost::asio::awaitable<Result> job) {
  return blocking_detail::run_blocking_as(std::nullopt, std::move(job));
}
template <class Result>
boost::asio::awaitable<ApiResult<Result>> run_blocking(const Principal& principal, boost::asio::awaitable<Result> job) {
  return blocking_detail::run_blocking_as(principal, std::move(job));
}

// Runs `job()` on the blocking pool as the server's own, or charged to `principal`, and resumes
// on the caller's executor with what it returns (or rethrows what it threw). For our own
// functions: the caller keeps whatever it holds, locks included, until the job is done.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(Job job) {
  return blocking_detail::on_blocking_pool_as(std::nullopt, std::move(job));
}
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(const Principal& principal, Job job) {
  return blocking_detail::on_blocking_pool_as(principal, std::move(job));
}

// Runs `job(args...)` on a thread of its own and resumes on the caller's executor with what
// it returns. For waits on other servers that may last minutes (downloads, generations): a
// fixed pool would let a few of them hold up every file and database job. The caller's
// executor is kept from running out of work until the result is back on it. The job is a plain
// function and its arguments are moved in, never a lambda that owns what it captures: g++ 12
// destroys such a temporary twice when it is made inside a co_await expression.
template <class Result, class... Args>
boost::asio::awaitable<Result> on_own_thread(Result (*job)(const Args&...), Args... args) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, Result (*job)(const Args&...), Args... args) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work), job, ... args = std::move(args)]() mutable {
          Result result = job(args...);
          auto executor = work.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          work.reset();
        }).detach();
      },
      boost::asio::use_awaitable, job, std::move(args)...);
}

}  // namespace kestu::server
