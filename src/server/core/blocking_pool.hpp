#pragma once
// The blocking pool: slow work that must not hold up the runtime's workers (password
// hashing, SQLite, files, world loading) runs here. Password hashing holds no lock; database
// and world work holds its lock while it runs here, so no runtime thread ever waits for it.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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

}  // namespace kestu::server
