#pragma once
// Inside the HTTP layer only: one open connection as the listener's stop sees it, and the
// limits every connection keeps, whichever protocol it speaks.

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

// Touched only on the connection's strand.
struct Connection {
  boost::asio::any_io_executor strand;
  boost::asio::ip::tcp::socket* socket = nullptr;  // the open socket, also after a WebSocket upgrade
  bool idle = true;                                // nothing under way: a stop may close it at once
};

}  // namespace kestu::server::http
