#pragma once
// Inside the HTTP layer only: the WebSocket record over Beast's stream, on a plain or a TLS
// connection, with the frame limit watched underneath. The session code is the same for both.

#include <memory>
#include <variant>

#include <boost/beast/core/tcp_stream.hpp>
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

  explicit WebSocket(boost::beast::tcp_stream&& tcp) : stream(std::in_place_index<0>, std::move(tcp)) {}
  explicit WebSocket(TlsStream&& tls) : stream(std::in_place_index<1>, std::move(tls)) {}
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // The watcher lets the socket go before it is destroyed.
  ~WebSocket() {
    if (write_deadline) write_deadline->end();
  }
};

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
