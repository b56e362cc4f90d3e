#pragma once
// Inside the HTTP layer only: the WebSocket record over Beast's stream, with the frame limit
// watched underneath.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/http/frame_limit_stream.hpp"
#include "server/http/websocket.hpp"

namespace kestu::server::http {

struct WebSocket {
  boost::beast::websocket::stream<FrameLimitStream<boost::beast::tcp_stream>> stream;
  explicit WebSocket(boost::beast::tcp_stream&& tcp) : stream(std::move(tcp)) {}
};

}  // namespace kestu::server::http
