#pragma once
// The blocking pool: slow work that must not hold up the runtime's workers (password
// hashing now; files, snapshots and image work as they arrive) runs here, with no lock held.

#include <exception>
#include <string>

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

}  // namespace kestu::server
