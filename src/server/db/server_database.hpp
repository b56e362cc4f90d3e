#pragma once
// The one owner of the connection to server.sqlite. Request code reaches it as
//
//   auto user = co_await state.db.run([&](Database& db) { return user_by_id(db, id); });
//
// which awaits the server-database lock (never blocking a runtime thread), runs the job on the
// blocking pool while holding it, and resumes with the job's result. Start-up before serving
// and tests take it with hold().
//
// Lock order, for the whole server: the server database before the running world. A holder of
// the server database may take the running world (on the blocking pool: lock_blocking); a
// holder of the running world never waits for the server database.

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "server/core/async_mutex.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/sqlite.hpp"

namespace kestu::server {

struct ServerDatabase {
  AsyncMutex mutex;
  Database connection;  // used only while `mutex` is held

  // The connection while the guard lives.
  struct Held {
    AsyncMutex::Guard guard;
    Database& connection;
  };
  Held hold() { return Held{mutex.lock_blocking(), connection}; }

  // Runs `job(connection)` on the blocking pool under the lock; gives what it returns. The job
  // must not throw.
  template <class Job>
  boost::asio::awaitable<std::invoke_result_t<Job&, Database&>> run(Job job) {
    AsyncMutex::Guard guard = co_await mutex.lock();
    co_return co_await on_blocking_pool([&] { return job(connection); });
  }
};

}  // namespace kestu::server
