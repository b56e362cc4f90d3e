#pragma once
// The password lane: Argon2 hashing and verifying run on a few threads of their own, never on
// the blocking pool, so that file serving, uploads and searches never queue behind a hash. Each
// hash holds 19 MiB while it runs, so the lane's threads bound that memory too.
//
// Every job is charged to a principal. Signed-in users (a login that carries a valid session,
// a join with a valid invitation) are served before any stranger; among strangers, and among
// users, the lane takes turns by share key, one job each. A principal has a few jobs queued or
// running at most, and strangers together a few per thread (a stranger's first job a few more):
// past either bound the job is refused at once (the caller answers 429), since its wait would no
// longer be brief.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/principal.hpp"

namespace kestu::server {

struct PasswordLaneLimits {
  std::size_t threads = 1;
  std::size_t per_principal = 2;         // jobs queued or running per share key
  std::size_t strangers_per_thread = 4;  // strangers' jobs queued or running in all, per thread
  // A stranger with no job in the lane may still queue one up to this many per thread: a new
  // address waits its turn behind the busy ones rather than being refused because of them.
  std::size_t strangers_first_job_per_thread = 8;
};

// Half the cores, 1 to 4 threads (at most 76 MiB of hashing at once); 2 jobs per principal; 4
// strangers' jobs per thread, 8 when the stranger has none in the lane yet.
PasswordLaneLimits default_password_lane_limits();

class PasswordLane {
 public:
  explicit PasswordLane(PasswordLaneLimits limits);
  ~PasswordLane();
  PasswordLane(const PasswordLane&) = delete;
  PasswordLane& operator=(const PasswordLane&) = delete;

  // Queues `job` charged to `principal`; false, without running it, when a bound refuses it.
  bool submit(const Principal& principal, std::function<void()> job);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's lane, made on first use with the default limits.
PasswordLane& password_lane();

// Runs `job(args...)` on `lane` charged to `principal` and resumes on the caller's executor with
// what it returns; false when the lane refused it (nothing ran). A plain function with its
// arguments moved in, as on_own_thread takes it.
template <class Result, class... Args>
boost::asio::awaitable<std::pair<bool, Result>> on_password_lane(PasswordLane& lane, const Principal& principal,
                                                                 Result (*job)(const Args&...), Args... args) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::pair<bool, Result>)>(
      [&lane, &principal](auto handler, Result (*job)(const Args&...), Args... args) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto answer = [shared, work](std::pair<bool, Result> result) mutable {
          auto executor = work.get_executor();
          boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move(*shared)(std::move(result));
          });
          work.reset();
        };
        const bool queued = lane.submit(principal, [answer, job, ... args = std::move(args)]() mutable {
          answer({true, job(args...)});
        });
        if (!queued) answer({false, Result{}});
      },
      boost::asio::use_awaitable, job, std::move(args)...);
}

}  // namespace kestu::server
