#include "server/http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t file_chunk = 64 * 1024;
// A keep-alive connection that sends no next request within this time is closed.
constexpr auto idle_timeout = 300s;
// After refusing a body we did not read, the connection keeps reading (and dropping) what the
// client still sends for this long, so the client sees the answer instead of a reset.
constexpr auto linger_time = 2s;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void log_connection_failure(std::string_view what) {
  auto logger = spdlog::get("kestu_server");
  if (!logger) logger = spdlog::default_logger();
  logger->error("a request failed: {}", what);
}

}  // namespace

// One open connection, as the stop sees it. Touched only on the connection's strand.
struct Connection {
  asio::any_io_executor strand;
  tcp::socket* socket = nullptr;  // the open socket, also after a WebSocket upgrade
  bool idle = true;
};

struct HttpServer {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;

  explicit HttpServer(asio::any_io_executor ex)
      : executor(ex), accept_strand(asio::make_strand(ex)), acceptor(accept_strand) {}
};

std::expected<std::shared_ptr<HttpServer>, ListenError> bind_http_server(asio::any_io_executor executor,
                                                                         const std::string& address, std::uint16_t port) {
  auto server = std::make_shared<HttpServer>(executor);
  boost::system::error_code error;
  auto ip = asio::ip::make_address(address, error);
  if (error) return std::unexpected(ListenError{false, error.message()});
  tcp::endpoint endpoint(ip, port);
  auto fail = [&](const boost::system::error_code& failure) {
    return std::unexpected(ListenError{failure == asio::error::address_in_use, failure.message()});
  };
  if (server->acceptor.open(endpoint.protocol(), error)) return fail(error);
  if (server->acceptor.set_option(asio::socket_base::reuse_address(true), error)) return fail(error);
  if (server->acceptor.bind(endpoint, error)) return fail(error);
  if (server->acceptor.listen(asio::socket_base::max_listen_connections, error)) return fail(error);
  server->endpoint = server->acceptor.local_endpoint(error);
  if (error) return fail(error);
  return server;
}

std::uint16_t bound_port(const HttpServer& server) { return server.endpoint.port(); }

std::string bound_address_text(const HttpServer& server) {
  auto address = server.endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), server.endpoint.port());
  return fmt::format("{}:{}", address.to_string(), server.endpoint.port());
}

void request_stop(HttpServer& server) {
  if (server.stopping.exchange(true)) return;
  asio::post(server.accept_strand, [&server] {
    boost::system::error_code ignored;
    server.acceptor.close(ignored);
  });
  std::lock_guard lock(server.connections_mutex);
  for (const auto& connection : server.connections) {
    asio::post(connection->strand, [connection] {
      boost::system::error_code ignored;
      if (connection->idle && connection->socket) connection->socket->cancel(ignored);
    });
  }
}

namespace {

Request to_request(const bhttp::request<bhttp::string_body>& message, const tcp::endpoint& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  boost::system::error_code ignored;
  request.remote_address = peer.address().to_string(ignored);
  return request;
}

bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Message>
void copy_head(const Response& response, Message& message) {
  message.result(response.status);
  for (const auto& [name, value] : response.headers.fields) message.insert(name, value);
}

// Writes the answer; `head_only` for HEAD requests (headers as for GET, no body).
asio::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, Response& response,
                                                          bool keep_alive, bool head_only) {
  if (response.file) {
    int fd = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Response failed = empty_response(500);
      failed.headers = response.headers;
      failed.headers.remove("content-range");
      failed.headers.remove("content-type");
      failed.file.reset();
      failed.status = 500;
      co_return co_await write_response(stream, failed, false, head_only);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    bhttp::response<bhttp::buffer_body> message;
    copy_head(response, message);
    message.keep_alive(keep_alive);
    message.content_length(response.file->length);
    message.body().data = nullptr;
    message.body().more = !head_only && response.file->length > 0;
    bhttp::response_serializer<bhttp::buffer_body> serializer(message);
    auto [error, written] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    if (error || head_only) co_return error;
    std::array<char, file_chunk> chunk;
    std::uint64_t offset = response.file->offset, left = response.file->length;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
      if (got <= 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      message.body().data = chunk.data();
      message.body().size = static_cast<std::size_t>(got);
      message.body().more = left > 0;
      auto [write_error, count] = co_await bhttp::async_write(stream, serializer, use_tuple);
      if (write_error && write_error != bhttp::error::need_buffer) co_return write_error;
    }
    message.body().data = nullptr;
    message.body().more = false;
    auto [end_error, end_count] = co_await bhttp::async_write(stream, serializer, use_tuple);
    co_return end_error;
  }
  bhttp::response<bhttp::string_body> message;
  copy_head(response, message);
  message.keep_alive(keep_alive);
  if (!has_no_body(response.status)) message.content_length(response.body.size());
  if (!head_only) message.body() = std::move(response.body);
  bhttp::response_serializer<bhttp::string_body> serializer(message);
  if (head_only) {
    auto [error, count] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    co_return error;
  }
  auto [error, count] = co_await bhttp::async_write(stream, serializer, use_tuple);
  co_return error;
}

// Reads and drops what the client still sends, for a short while, then closes.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger_time);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> run_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                     tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  connection->socket = &stream.socket();
  beast::flat_buffer buffer;
  boost::system::error_code ignored;
  tcp::endpoint peer = stream.socket().remote_endpoint(ignored);

  for (;;) {
    connection->idle = true;
    if (server->stopping) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    stream.expires_after(idle_timeout);
    auto [read_error, read_count] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    connection->idle = false;
    if (read_error) {
      if (read_error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && read_error != bhttp::error::end_of_stream) {
        stream.expires_after(30s);
        Response bad = text_response(400, "bad request");
        co_await write_response(stream, bad, false, false);
      }
      break;
    }
    stream.expires_never();

    Request request = to_request(parser.get(), peer);
    bool body_pending = !parser.is_done();
    bool body_abandoned = false;
    request.body_source = [&](std::optional<std::uint64_t> limit)
        -> asio::awaitable<std::expected<std::string, BodyReadError>> {
      if (!body_pending) co_return std::string();
      auto declared = parser.content_length();
      if (limit && declared && *declared > *limit) {
        body_abandoned = true;
        co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
      }
      if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
        auto [error, count] = co_await bhttp::async_write(stream, go_on, use_tuple);
        if (error) {
          body_abandoned = true;
          co_return std::unexpected(BodyReadError{false, error.message()});
        }
      }
      if (limit) parser.body_limit(*limit);
      else parser.body_limit(boost::none);
      auto [error, count] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      body_pending = false;
      if (error == bhttp::error::body_limit) {
        body_abandoned = true;
        co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
      }
      if (error) {
        body_abandoned = true;
        co_return std::unexpected(BodyReadError{false, error.message()});
      }
      co_return std::move(parser.get().body());
    };

    Response response = co_await dispatch(*router, state, request);
    request.body_source = nullptr;

    if (response.websocket && response.status == 101) {
      auto session = response.websocket;
      auto socket_holder = std::make_unique<WebSocket>(std::move(stream));
      connection->socket = &socket_holder->stream.next_layer().socket();
      socket_holder->stream.set_option(boost::beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [accept_error] = co_await socket_holder->stream.async_accept(parser.release(), use_tuple);
      connection->idle = false;
      if (!accept_error) co_await (*session)(*socket_holder);
      connection->socket = nullptr;
      co_return;
    }

    // A body the handler left unread is read and dropped when it is small; otherwise the
    // connection ends after this answer.
    if (body_pending && !body_abandoned) {
      auto declared = parser.content_length();
      if (!declared || *declared > default_body_limit) {
        body_abandoned = true;
      } else {
        parser.body_limit(default_body_limit);
        auto [error, count] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (error) body_abandoned = true;
      }
    }

    bool keep_alive = parser.get().keep_alive() && !body_abandoned && !server->stopping;
    bool head_only = request.method == "HEAD";
    auto write_error = co_await write_response(stream, response, keep_alive, head_only);
    if (write_error) break;
    if (body_abandoned) {
      co_await linger_and_close(stream);
      break;
    }
    if (!keep_alive) break;
  }
  connection->socket = nullptr;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

namespace {

asio::awaitable<void> accept_and_drain(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                                       std::shared_ptr<AppState> state) {
  while (!server->stopping) {
    auto connection_strand = asio::make_strand(server->executor);
    auto [error, socket] = co_await server->acceptor.async_accept(connection_strand, use_tuple);
    if (server->stopping) break;
    if (error) {
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(server->accept_strand, 50ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->strand = connection_strand;
    {
      std::lock_guard lock(server->connections_mutex);
      server->connections.push_back(connection);
    }
    asio::co_spawn(connection_strand,
                   run_connection(server, connection, router, state, std::move(socket)),
                   [server, connection](std::exception_ptr failure) {
                     // A handler that threw loses its connection; say why.
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                         log_connection_failure(error.what());
                       } catch (...) {
                         log_connection_failure("unknown failure");
                       }
                     }
                     std::lock_guard lock(server->connections_mutex);
                     server->connections.remove(connection);
                   });
  }
  // Requests under way may finish; idle connections were closed by request_stop.
  asio::steady_timer wait(server->accept_strand);
  auto deadline = std::chrono::steady_clock::now() + stop_grace;
  for (;;) {
    {
      std::lock_guard lock(server->connections_mutex);
      if (server->connections.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (const auto& connection : server->connections) {
          asio::post(connection->strand, [connection] {
            boost::system::error_code ignored;
            if (connection->socket) connection->socket->close(ignored);
          });
        }
        break;
      }
    }
    wait.expires_after(20ms);
    co_await wait.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                            std::shared_ptr<AppState> state) {
  // The acceptor and the connection list's stop work run on the accept strand.
  co_await asio::co_spawn(server->accept_strand, accept_and_drain(server, std::move(router), std::move(state)),
                          asio::use_awaitable);
}

}  // namespace kestu::server::http
