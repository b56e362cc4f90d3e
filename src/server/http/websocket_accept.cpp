// The WebSocket handshake compiles to more than the rest of a connection's code; in a file of its
// own it is built beside the connections' files rather than after them.

#include <boost/beast/websocket.hpp>

#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {

namespace beast = boost::beast;

boost::asio::awaitable<boost::system::error_code> accept_upgrade(WebSocket& socket,
                                                                 beast::http::request<beast::http::string_body> request) {
  auto [error] = co_await with_stream(socket, [&](auto& stream) {
    stream.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
    return stream.async_accept(request, use_tuple);
  });
  co_return error;
}

}  // namespace kestu::server::http
