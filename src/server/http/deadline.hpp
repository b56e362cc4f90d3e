#pragma once
// Inside the HTTP layer only: a connection's one deadline and the watcher that ends the
// connection once it has passed, instead of a timer armed for every read and write.

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestu::server::http {

// Sleeps until `due()`; on waking early (the due time moved later, or a wake-up) it sleeps
// again until the new due time, and once that has passed calls `expire()` and returns. Returns
// as soon as `ended()` on waking. Sleeps at most `longest_sleep` at a time, so a due time moved
// earlier, but not before that much from when it slept, is still met without a wake-up.
template <class Due, class Ended, class Expire>
boost::asio::awaitable<void> watch_deadline(boost::asio::steady_timer& timer, Due due, Ended ended, Expire expire,
                                            std::chrono::steady_clock::duration longest_sleep =
                                                std::chrono::steady_clock::duration::max()) {
  while (!ended()) {
    auto when = due();
    auto now = std::chrono::steady_clock::now();
    if (now >= when) {
      expire();
      co_return;
    }
    timer.expires_at(when - now > longest_sleep ? now + longest_sleep : when);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// When an HTTP/1.1 connection must next show progress. Each wait moves it with a plain store
// (no system call, no timer operation) unless it falls before the watcher's next wake-up, which
// only the short header and linger waits can do; the watcher closes `socket` once it passed,
// so the pending read or write fails. Touched only on the connection's own thread.
struct Deadline {
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
  boost::asio::ip::tcp::socket* socket = nullptr;  // closed when `due` passes; null once ended

  explicit Deadline(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

  // The next wait must make progress within `limit`, or by `when`.
  void within(std::chrono::steady_clock::duration limit) { by(std::chrono::steady_clock::now() + limit); }
  void by(std::chrono::steady_clock::time_point when) {
    due = when;
    if (due < timer.expiry()) timer.cancel();
  }
  // No wait is under way that a deadline bounds (a handler runs, or the connection is done).
  void none() { due = std::chrono::steady_clock::time_point::max(); }
  // The connection is done, or handed to code with timeouts of its own: the watcher leaves it.
  void end() {
    socket = nullptr;
    none();
    timer.cancel();
  }
};

// Closes `deadline`'s socket once its due time has passed, so that the pending read or write
// fails; returns once the deadline is ended. Sleeps at most `longest_sleep` at a time (see
// watch_deadline).
inline boost::asio::awaitable<void> close_socket_at_deadline(std::shared_ptr<Deadline> deadline,
                                                              std::chrono::steady_clock::duration longest_sleep) {
  co_await watch_deadline(
      deadline->timer, [&] { return deadline->due; }, [&] { return deadline->socket == nullptr; },
      [&] {
        boost::system::error_code ignored;
        deadline->socket->close(ignored);
      },
      longest_sleep);
}

}  // namespace kestu::server::http
