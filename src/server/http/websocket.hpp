#pragma once
// The WebSocket side of a connection, for the session protocol: a route answers an upgrade
// request with accept_websocket(...), and the connection runs the given session on the open
// socket once the handshake is done. One receive and one send may be under way at a time.

#include <expected>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/http/handler.hpp"

namespace kestu::server::http {

struct WebSocketMessage {
  std::string data;
  bool is_text = true;
};

// Whether the request asks for a WebSocket upgrade (GET with the upgrade headers).
bool is_websocket_upgrade(const Request& request);

// The answer that completes the upgrade and runs `session`; a request that is no upgrade is
// refused with 400 in plain text.
Response accept_websocket(const Request& request, WebSocketSession session);

// The next whole message; an error when the peer closed or the connection failed.
boost::asio::awaitable<std::expected<WebSocketMessage, std::error_code>> receive(WebSocket& socket);
// Whether the next message has already arrived whole, so that receive() takes it without
// waiting for the socket: messages that came in together can be handed on together.
bool holds_whole_message(WebSocket& socket);
// Sends `text` as one text message from where it lies: the caller keeps it alive until the send completes.
boost::asio::awaitable<std::expected<void, std::error_code>> send_text(WebSocket& socket, std::string_view text);
// About what a group of messages written together holds: send_texts copies up to this much
// aside to send with the group's last message, and a writer takes about this much at a time.
inline constexpr std::size_t send_group_byte_limit = std::size_t{256} * 1024;
// Sends each text as a text message of its own, in order, with as few writes to the socket as
// the group's size allows (one, up to send_group_byte_limit); the caller keeps them alive until
// the send completes.
boost::asio::awaitable<std::expected<void, std::error_code>> send_texts(WebSocket& socket,
                                                                        std::span<const std::string_view> texts);
// The live table's limits: messages up to 64 MiB, no idle timeout, no pings of our own, and a
// write that the client takes nothing of for a while ends the connection.
void use_session_limits(WebSocket& socket);
// Where the connection's operations complete; a session's tasks share it through a strand.
boost::asio::any_io_executor executor_of(WebSocket& socket);
// Closes the socket under a receive or send that is waiting, which then fails.
void drop(WebSocket& socket);
// Once the connection's last frame is out: shuts down the sending side, so that the client reads
// every frame before the end, and gives the connection `linger_time` more to end in, after
// which the socket is closed under whatever waits. Nothing is sent after it.
void end_sending(WebSocket& socket);
// After end_sending: reads and drops what the client still sends until it closes its side or the
// time is up, then closes. A socket closed with input unread resets the connection, and the
// client would lose the frames it had not read yet, the last one, which says why, among them.
boost::asio::awaitable<void> linger_and_close(WebSocket& socket);
// Sends a close frame with a normal close code and the reason.
boost::asio::awaitable<void> close(WebSocket& socket, std::string reason);

}  // namespace kestu::server::http
