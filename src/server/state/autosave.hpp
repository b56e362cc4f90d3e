#pragma once
// The one-second autosave task: once a second it locks the running-world slot and asks the
// running world to save what is due, then checkpoints the world's log outside the lock. It holds only a weak reference to the state and ends at
// the first tick after the state is gone.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestu::server {

struct AppState;
struct WorldLog;

// One tick, on the world thread: lock the running-world slot and save what is due. Answers
// the running world's checkpointer (none without a running world), for the checkpoint the
// task runs after letting go of the lock.
boost::asio::awaitable<std::shared_ptr<WorldLog>> autosave_tick(AppState& state);

// The task's loop. Ticks stay on a one-second grid from its start; the first tick is at once,
// and ticks missed while a tick ran long follow back to back.
boost::asio::awaitable<void> autosave_task(std::weak_ptr<AppState> state);

// Starts autosave_task on the executor without keeping its handle.
void start_autosave_task(const boost::asio::any_io_executor& executor, std::weak_ptr<AppState> state);

}  // namespace kestu::server
