#pragma once
// Inside the HTTP layer only: one open connection as the listener's stop sees it, and the
// limits every connection keeps, whichever protocol it speaks.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/core/principal.hpp"
#include "server/http/handler.hpp"
#include "server/http/header_text.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Waits of the HTTP layer give their error as a value: a failed read or write ends a
// connection, never throws through it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The largest request header (HTTP/1.1 header block, HTTP/2 header list).
inline constexpr std::size_t header_limit = 64 * 1024;

// After answering a request whose body we did not read, what the client still sends of it is
// read and dropped for this long (then the connection or HTTP/2 stream ends), so the client
// sees the answer instead of a reset.
inline constexpr std::chrono::seconds linger_time{2};

// Logs why a request's handler failed with an exception (its connection or stream is dropped).
void log_connection_failure(std::string_view what);

// A body over its route's limit, however the connection found out.
inline BodyReadError body_too_large() { return BodyReadError{true, "length limit exceeded"}; }


// The allowance one request body's waits share (ConnectionLimits::body_allowance), on either
// protocol: time spent waiting for body bytes is taken from it, bytes received add to it, and
// it never holds more than it began with. Only waits count, so a handler that takes its time
// between pieces costs the client nothing.
//
// A body whose size is known (declared, or its route's limit) must also have come whole by the
// allowance plus its size at ConnectionLimits::body_whole_rate from when the pace began, so that
// a small body trickled at the floor rate keeps its connection (or HTTP/2 stream) for seconds,
// not minutes.
struct BodyPace {
  std::chrono::steady_clock::duration left;
  std::chrono::steady_clock::duration most;
  std::uint64_t min_rate;  // bytes a second
  std::uint64_t whole_rate;
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point whole_by = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point wait_began{};

  // `began_at`: when the request began.
  explicit BodyPace(const ConnectionLimits& limits,
                    std::chrono::steady_clock::time_point began_at = std::chrono::steady_clock::now())
      : left(limits.body_allowance), most(limits.body_allowance),
        min_rate(std::max<std::uint64_t>(limits.body_min_rate, 1)),
        whole_rate(std::max<std::uint64_t>(limits.body_whole_rate, 1)), began(began_at) {}

  // The body's size as far as it is known before it is read: its declared length, else its
  // route's limit, else nothing (then only the allowance holds it).
  void sized(std::optional<std::uint64_t> declared, std::optional<std::uint64_t> limit) {
    if (declared) sized(*declared);
    else if (limit) sized(*limit);
  }
  // The body is at most `bytes` long.
  void sized(std::uint64_t bytes) {
    constexpr double a_year = 365.0 * 24 * 3600;  // past any body's time, short of overflow
    double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(whole_rate), a_year);
    whole_by = std::min(whole_by, began + most +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(seconds)));
  }

  // A wait for body bytes begins now; they must come by the time returned.
  std::chrono::steady_clock::time_point begin_wait() {
    wait_began = std::chrono::steady_clock::now();
    return std::min(whole_by, wait_began + std::max(left, std::chrono::steady_clock::duration::zero()));
  }
  // The wait has ended.
  void end_wait() { left -= std::chrono::steady_clock::now() - wait_began; }
  // `bytes` of the body have come.
  void received(std::uint64_t bytes) {
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    left = std::min(most, left + second * static_cast<std::int64_t>(bytes) / static_cast<std::int64_t>(min_rate));
  }
};

// Before the first byte of a request body is read, whichever protocol carries it: a declared
// length over the route's limit is refused unread; otherwise whether the client waits for
// "100 Continue" before it sends the body (`expect`: the Expect field, empty without one).
inline std::expected<bool, BodyReadError> begin_body_rule(std::optional<std::uint64_t> declared,
                                                          std::string_view expect,
                                                          std::optional<std::uint64_t> limit) {
  if (limit && declared && *declared > *limit) return std::unexpected(body_too_large());
  return boost::beast::iequals(trim_blanks(expect), "100-continue");
}

// Sets the request's path ("/" when empty) and query from an origin-form target ("/a?b=c").
inline void set_path_and_query(Request& request, std::string_view origin_form) {
  auto question = origin_form.find('?');
  std::string_view path = origin_form.substr(0, question);
  request.path = path.empty() ? std::string("/") : std::string(path);
  if (question != std::string_view::npos) request.query = std::string(origin_form.substr(question + 1));
}

// The answer when a file answer's file can't be opened as it is sent: 500 with the answer's
// headers, less those that described the file's bytes.
inline Response file_open_failure(const Response& answer) {
  Response failed = empty_response(500);
  failed.headers = answer.headers;
  failed.headers.remove("content-range");
  failed.headers.remove("content-type");
  return failed;
}

// What a connection is doing, as making room for a new connection sees it.
enum class Stage : std::uint8_t {
  busy,        // a request is being served, or a WebSocket runs: it keeps its place
  unfinished,  // no whole request shown yet (just accepted, in its TLS handshake, its header on
               // its way), or draining a body its handler left unread
  waiting,     // kept alive between requests: it holds nothing
  closing,     // its last answer is written: it only ends
  closed_for_room,  // the listener took its place: it serves nothing more
};

struct Connection {
  // Touched only on the connection's strand.
  boost::asio::any_io_executor strand;
  boost::asio::ip::tcp::socket* socket = nullptr;  // the open socket, also after a WebSocket upgrade
  bool idle = true;                                // nothing under way: a stop may close it at once
  // Its Stage and since when (steady clock ticks), in one word (see stage_word), so that the
  // connection moves on and the accepting thread takes its place without a lock between them.
  std::atomic<std::uint64_t> stage{0};
  // Guarded by the listener's connections_mutex: the address the connection comes from, whom
  // its place is charged to (that address until a request on it turns out signed in, then the
  // user), and whether it still counts against the cap (no longer once closed for room).
  ClientAddressKey client{};
  ShareKey charged{};
  bool counted = true;
  // Let in past its address's share, as one of the listener's few extra places: it serves a
  // signed-in request (and is charged to its user from then on), never a stranger's body.
  // Written under the connections mutex.
  std::atomic<bool> extra{false};
  // The socket's descriptor from its accept, for the accepting thread to see whether the client
  // has closed its side (the socket object itself is the connection's own).
  int descriptor = -1;
};

inline std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
inline std::uint64_t stage_word(Stage stage, std::int64_t since) {
  return static_cast<std::uint64_t>(since) << 3 | static_cast<std::uint64_t>(stage);
}
inline Stage stage_of(std::uint64_t word) { return static_cast<Stage>(word & 7); }
inline std::int64_t since_of(std::uint64_t word) { return static_cast<std::int64_t>(word >> 3); }

// The connection moves on to `stage`; false when the listener has taken its place meanwhile,
// and it must end without serving more.
inline bool enter_stage(Connection& connection, Stage stage, std::int64_t since = steady_ticks()) {
  std::uint64_t word = connection.stage.load();
  do {
    if (stage_of(word) == Stage::closed_for_room) return false;
  } while (!connection.stage.compare_exchange_weak(word, stage_word(stage, since)));
  return true;
}

inline bool closed_for_room(const Connection& connection) {
  return stage_of(connection.stage.load()) == Stage::closed_for_room;
}

}  // namespace kestu::server::http
