/*
 * Carries one TCP socket through a time-limited TLS handshake, then hands the encrypted stream to
 * serve_http2 or run_connection. A failed handshake, a stopping server, an ACME validation or a
 * connection closed for room ends with the socket closed and no request served.
 */
#include <boost/asio/ssl/stream_base.hpp>

#include "server/http/connection_loop.hpp"
#include "server/http/http2.hpp"
#include "server/http/tls_settings.hpp"

namespace kestu::server::http {

asio::awaitable<void> run_tls_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                         std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                         tcp::socket socket) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), server->tls->context);
  // Borrowed from the local stream, so both early exits null it before this coroutine's frame, and
  // the stream in it, is destroyed.
  connection->socket = &beast::get_lowest_layer(stream).socket();
  auto deadline = watch_connection(beast::get_lowest_layer(stream).socket());
  EndsDeadline ends_deadline{*deadline};
  deadline->within(tls_handshake_limit);
  // use_tuple hands the error back as a value instead of throwing, so a failed handshake reaches
  // the shared cleanup below.
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  deadline->none();
  // Taken for room during its handshake, it serves nothing.
  if (handshake_error || server->stopping || is_validation_handshake(stream.native_handle()) ||
      closed_for_room(*connection)) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    connection->socket = nullptr;
    co_return;
  }
  if (agreed_on_http2(stream)) {
    // HTTP/2 watches its own deadlines.
    deadline->end();
    boost::system::error_code ignored;
    // With an error code passed, a peer that has already gone gives a default endpoint here, not
    // an exception.
    auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ignored);
    // The server is copied and the connection passed by reference because connection is still
    // needed after the await.
    co_await serve_http2(stream, *connection, server, std::move(router), std::move(state),
                         peer.address().to_string(ignored));
    connection->socket = nullptr;
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }
  co_await run_connection(std::move(server), std::move(connection), std::move(router), std::move(state), std::move(stream),
                          deadline);
}

}  // namespace kestu::server::http
