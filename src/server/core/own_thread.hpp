#pragma once
// Work that may wait minutes on another server (a download, a generator's answer) runs on a
// thread of its own, so neither the runtime's workers nor the blocking pool wait for it.

#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestu::server {

// Runs `job()` on a new thread and resumes on the caller's executor with what it returns.
// The job must not throw: it owns everything it uses.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_own_thread(Job job) {
  using Result = std::invoke_result_t<Job&>;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, Job job) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
          Result result = job();
          auto executor = work.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          work.reset();
        }).detach();
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace kestu::server
