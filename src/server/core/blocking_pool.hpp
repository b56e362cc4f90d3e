#pragma once
// The blocking pool: slow work that must not hold up the runtime's workers (password
// hashing, SQLite, files, world loading) runs here. Password hashing holds no lock; database
// and world work holds its lock while it runs here, so no runtime thread ever waits for it.

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/api_error.hpp"

namespace kestu::server {

// One pool for the whole process, at least two threads.
boost::asio::thread_pool& blocking_pool();

// Runs `job` (not yet started) on the blocking pool and resumes on the caller's executor
// with its result. A job that throws (or cannot be run) becomes 500 with the runtime's
// description.
template <class Result>
boost::asio::awaitable<ApiResult<Result>> run_blocking(boost::asio::awaitable<Result> job) {
  std::string failure;
  try {
    Result result = co_await boost::asio::co_spawn(blocking_pool(), std::move(job), boost::asio::use_awaitable);
    co_return result;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the blocking job failed";
  }
  co_return std::unexpected(api_error(500, failure));
}

// Runs `job()` on the blocking pool and resumes on the caller's executor with what it returns.
// For work that cannot fail by throwing (our own functions): the caller keeps whatever it
// holds, locks included, until the job is done.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(Job job) {
  using Result = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::co_spawn(
        blocking_pool(), [&]() -> boost::asio::awaitable<void> { job(); co_return; }, boost::asio::use_awaitable);
  } else {
    std::optional<Result> result;
    co_await boost::asio::co_spawn(
        blocking_pool(), [&]() -> boost::asio::awaitable<void> { result.emplace(job()); co_return; },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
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
