#pragma once
// Inside the HTTP layer only: the WebSocket record over Beast's stream, on a plain or a TLS
// connection, with the frame limit watched underneath. The session code is the same for both.

#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>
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

inline boost::asio::ip::tcp::socket& tcp_socket_of(WebSocket& socket) {
  return with_stream(socket, [](auto& stream) -> boost::asio::ip::tcp::socket& {
    return boost::beast::get_lowest_layer(stream).socket();
  });
}

}  // namespace kestu::server::http
