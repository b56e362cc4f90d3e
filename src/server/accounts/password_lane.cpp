/*
 * Runs queued jobs on a fixed set of threads, taking strangers' jobs only when no user's job
 * waits. submit checks the bounds and queues under one mutex; serve takes a job, runs it unlocked
 * and then lowers the counts, so a job fills its place from queueing until it has finished. The
 * destructor lets running jobs end and drops those still queued.
 */
#include "server/accounts/password_lane.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/core/taking_turns.hpp"

namespace kestu::server {

struct PasswordLane::Impl {
  PasswordLaneLimits limits;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  TakingTurns users;
  TakingTurns strangers;
  std::map<ShareKey, std::size_t> held;  // jobs queued or running by key; none at zero
  std::size_t strangers_held = 0;
  std::vector<std::thread> threads;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !users.empty() || !strangers.empty(); });
      if (stopping) return;
      const bool stranger = users.empty();
      // Read before take, which removes the job and moves the turn on.
      ShareKey key = stranger ? strangers.turns.front() : users.turns.front();
      std::function<void()> job = stranger ? strangers.take() : users.take();
      lock.unlock();
      job();
      // Destroys the job's captures while unlocked: a destructor that called submit would
      // otherwise deadlock.
      job = nullptr;
      lock.lock();
      if (--held[key] == 0) held.erase(key);
      if (stranger) --strangers_held;
    }
  }
};

PasswordLaneLimits default_password_lane_limits() {
  // hardware_concurrency may return 0. One core gives 1 thread, 6 give 3, and 8 or more give 4.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return PasswordLaneLimits{.threads = std::clamp<std::size_t>(cores / 2, 1, 4)};
}

PasswordLane::PasswordLane(PasswordLaneLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
}

PasswordLane::~PasswordLane() {
  {
    // Set under the mutex, or a thread about to sleep could miss the wake-up and never be joined.
    std::lock_guard hold(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& thread : impl_->threads) thread.join();
}

bool PasswordLane::submit(const Principal& principal, std::function<void()> job) {
  const ShareKey key = share_key(principal);
  const bool stranger = !principal.signed_in();
  {
    std::lock_guard hold(impl_->mutex);
    // find, unlike [], leaves no zero entry behind when the job is refused.
    auto found = impl_->held.find(key);
    const std::size_t holds = found == impl_->held.end() ? 0 : found->second;
    if (holds >= impl_->limits.per_principal) return false;
    if (stranger) {
      const auto& limits = impl_->limits;
      // With 2 threads and the default limits, a stranger already holding a job is refused at 8
      // strangers' jobs, a newcomer at 16.
      const std::size_t bound = (holds == 0 ? limits.strangers_first_job_per_thread : limits.strangers_per_thread) *
                                impl_->threads.size();
      if (impl_->strangers_held >= bound) return false;
    }
    ++impl_->held[key];
    if (stranger) ++impl_->strangers_held;
    (stranger ? impl_->strangers : impl_->users).add(key, std::move(job));
  }
  impl_->wake.notify_one();
  return true;
}

PasswordLane& password_lane() {
  // Never destroyed: a hash still running at exit must not answer into a runtime already gone.
  static PasswordLane* lane = new PasswordLane(default_password_lane_limits());
  return *lane;
}

}  // namespace kestu::server
