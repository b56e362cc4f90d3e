#include "server/http/websocket.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "server/core/blocking_pool.hpp"
#include "server/core/test_limits.hpp"
#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A write the client takes no byte of for this long ends the connection at the socket, whatever
// is queued behind it: a client that stopped reading holds neither its queue nor the `closed`
// that ends it for longer. Peer tests shorten it with KESTU_TEST_WS_STALL_SECONDS.
constexpr std::chrono::seconds write_stall_limit{30};

std::chrono::steady_clock::duration write_stall() {
  static const std::chrono::steady_clock::duration stall = []() -> std::chrono::steady_clock::duration {
    if (auto seconds = test_limit_from_environment("KESTU_TEST_WS_STALL_SECONDS"))
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
    return write_stall_limit;
  }();
  return stall;
}

// A message up to this size is made one text where it arrived; a larger one on the blocking
// pool. Until then it is kept in blocks, so that no step of its reading copies what came
// before it.
constexpr std::size_t gather_in_place_limit = 1024 * 1024;

bool header_has_token(const Request& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.headers.get_all(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (beast::iequals(item, token)) return true;
    }
  }
  return false;
}

}  // namespace

WebSocket::WebSocket(beast::tcp_stream&& tcp) : stream(std::in_place_index<0>, std::move(tcp)) {}

WebSocket::WebSocket(TlsStream&& tls) : stream(std::in_place_index<1>, std::move(tls)) {}

WebSocket::~WebSocket() {
  if (write_deadline) write_deadline->end();
}

bool is_websocket_upgrade(const Request& request) {
  return request.method == "GET" && header_has_token(request, "connection", "upgrade") &&
         header_has_token(request, "upgrade", "websocket") && request.headers.has("sec-websocket-key");
}

Response accept_websocket(const Request& request, WebSocketSession session) {
  if (!is_websocket_upgrade(request)) return text_response(400, "Connection header did not include 'upgrade'");
  Response response = empty_response(101);
  response.websocket = std::make_shared<WebSocketSession>(std::move(session));
  return response;
}

asio::awaitable<std::expected<WebSocketMessage, std::error_code>> receive(WebSocket& socket) {
  beast::multi_buffer buffer;
  auto read_message = [&buffer](auto& stream) -> asio::awaitable<std::pair<boost::system::error_code, bool>> {
    auto [error, count] = co_await stream.async_read(buffer, use_tuple);
    co_return std::pair{error, stream.got_text()};
  };
  auto [error, is_text] = co_await with_stream(socket, read_message);
  if (error) co_return std::unexpected(std::error_code(error));
  ++socket.messages_received;
  if (buffer.size() <= gather_in_place_limit) co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), is_text};
  // The blocks are freed there too. The job is named on its own line: g++ 12 destroys a
  // temporary inside a co_await twice.
  auto gather = [blocks = std::move(buffer)] { return beast::buffers_to_string(blocks.data()); };
  std::string data = co_await on_blocking_pool(std::move(gather));
  co_return WebSocketMessage{std::move(data), is_text};
}

bool holds_whole_message(WebSocket& socket) {
  return with_stream(socket, [&](auto& stream) { return stream.next_layer().watch.messages_ended > socket.messages_received; });
}

asio::awaitable<std::expected<void, std::error_code>> send_text(WebSocket& socket, std::string_view text) {
  auto [error, count] = co_await with_stream(socket, [&](auto& stream) {
    stream.text(true);
    return stream.async_write(asio::buffer(text), use_tuple);
  });
  if (error) co_return std::unexpected(std::error_code(error));
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> send_texts(WebSocket& socket, std::span<const std::string_view> texts) {
  auto error = co_await with_stream(socket, [&](auto& stream) { return write_texts(stream, texts); });
  if (error) co_return std::unexpected(std::error_code(error));
  co_return std::expected<void, std::error_code>{};
}

void use_session_limits(WebSocket& socket) {
  const auto stall = write_stall();
  auto& tcp = tcp_socket_of(socket);
  socket.write_deadline = std::make_shared<Deadline>(tcp.get_executor());
  socket.write_deadline->socket = &tcp;
  // Sleeping no longer than the limit, the watcher never needs waking when a write begins.
  asio::co_spawn(tcp.get_executor(), close_socket_at_deadline(socket.write_deadline, stall), asio::detached);
  with_stream(socket, [&](auto& stream) {
    stream.next_layer().write_deadline = socket.write_deadline.get();
    stream.next_layer().write_stall = stall;
    stream.read_message_max(std::uint64_t{64} * 1024 * 1024);
    stream.write_buffer_bytes(128 * 1024);
    beast::websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = beast::websocket::stream_base::none();
    timeouts.idle_timeout = beast::websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream.set_option(timeouts);
  });
}

asio::any_io_executor executor_of(WebSocket& socket) {
  return with_stream(socket, [](auto& stream) -> asio::any_io_executor { return stream.get_executor(); });
}

void drop(WebSocket& socket) {
  boost::system::error_code ignored;
  tcp_socket_of(socket).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_socket_of(socket).close(ignored);
}

void end_sending(WebSocket& socket) {
  boost::system::error_code ignored;
  tcp_socket_of(socket).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (!socket.write_deadline) return;
  // A reply Beast would still write (a pong, a close) fails at once and must not move the end.
  with_stream(socket, [](auto& stream) { stream.next_layer().write_deadline = nullptr; });
  socket.write_deadline->within(linger_time);
}

asio::awaitable<void> linger_and_close(WebSocket& socket) {
  auto& tcp = tcp_socket_of(socket);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, count] = co_await tcp.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
  }
  boost::system::error_code ignored;
  tcp.close(ignored);
}

asio::awaitable<void> close(WebSocket& socket, std::string reason) {
  beast::websocket::close_reason why(beast::websocket::close_code::normal, reason);
  auto [error] = co_await with_stream(socket, [&](auto& stream) { return stream.async_close(why, use_tuple); });
  (void)error;
}

}  // namespace kestu::server::http
