#pragma once
// Inside the HTTP layer only: the WebSocket record over Beast's stream, on a plain or a TLS
// connection, with the frame limit watched underneath. The session code is the same for both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/http/connection.hpp"
#include "server/http/deadline.hpp"
#include "server/http/frame_limit_stream.hpp"
#include "server/http/websocket.hpp"

namespace kestu::server::http {

template <class NextLayer>
using LimitedWebSocket = boost::beast::websocket::stream<FrameLimitStream<NextLayer>>;

struct WebSocket {
  std::variant<LimitedWebSocket<boost::beast::tcp_stream>, LimitedWebSocket<TlsStream>> stream;
  // Bounds the stream's writes once the live table's limits apply; its watcher holds it too.
  std::shared_ptr<Deadline> write_deadline;
  // Messages receive() has handed on; the frame watch below counts those that have arrived.
  std::uint64_t messages_received = 0;

  // Out of line (websocket.cpp), like everything that works on the streams: Beast's WebSocket
  // templates are compiled once, not again in every connection's file.
  explicit WebSocket(boost::beast::tcp_stream&& tcp);
  explicit WebSocket(TlsStream&& tls);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // The watcher lets the socket go before it is destroyed.
  ~WebSocket();
};

// Completes the upgrade that `request` asks for (websocket_accept.cpp): the handshake's answer,
// under Beast's suggested server timeouts until the session sets its own (use_session_limits).
boost::asio::awaitable<boost::system::error_code> accept_upgrade(
    WebSocket& socket, boost::beast::http::request<boost::beast::http::string_body> request);

// Calls `action` with the connection's WebSocket stream, whichever kind it is.
template <class Action>
decltype(auto) with_stream(WebSocket& socket, Action&& action) {
  return std::visit(std::forward<Action>(action), socket.stream);
}

// What send_texts does on the stream of either kind (and a test's own): Beast frames each
// message; the stream below holds all but the group's last (and any that would take it past the
// limit), which leave with the next write that waits.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_texts(Stream& stream, std::span<const std::string_view> texts) {
  stream.text(true);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto text = boost::asio::buffer(texts[i]);
    if (i + 1 < texts.size() && stream.next_layer().held.size() + text.size() <= send_group_byte_limit) {
      boost::system::error_code error;
      stream.write(text, error);
      if (error) co_return error;
      continue;
    }
    auto [error, count] = co_await stream.async_write(text, use_tuple);
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

inline boost::asio::ip::tcp::socket& tcp_socket_of(WebSocket& socket) {
  return with_stream(socket, [](auto& stream) -> boost::asio::ip::tcp::socket& {
    return boost::beast::get_lowest_layer(stream).socket();
  });
}

}  // namespace kestu::server::http
