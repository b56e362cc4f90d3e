#include <sys/sendfile.h>
#include <sys/socket.h>

#include <tuple>

#include "server/http/connection_loop.hpp"

namespace kestu::server::http {

// Sends `length` bytes of the open file from `offset` with sendfile, straight from the page
// cache (the socket is non-blocking: see writes_directly); waiting for room in the socket
// counts against transfer_timeout.
asio::awaitable<boost::system::error_code> send_file_range(beast::tcp_stream& stream, Deadline& deadline, int fd, std::uint64_t offset,
                                                           std::uint64_t length) {
  auto& socket = stream.socket();
  constexpr std::uint64_t most_per_call = 1 << 30;
  while (length > 0) {
    off_t position = static_cast<off_t>(offset);
    ssize_t sent = ::sendfile(socket.native_handle(), fd, &position, std::min(length, most_per_call));
    if (sent > 0) {
      offset += static_cast<std::uint64_t>(sent);
      length -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
    deadline.within(transfer_timeout);
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (wait_error) co_return wait_error;
  }
  co_return boost::system::error_code{};
}

// A file answer's header on a plain TCP connection. Sent with MSG_MORE, it waits in the socket
// and leaves in one segment with the file's first bytes, which sendfile then sends straight
// from the page cache; an empty file's header leaves at once.
asio::awaitable<boost::system::error_code> write_file_header(beast::tcp_stream& stream, Deadline& deadline,
                                                             const Response& response,
                                                             bool keep_alive, std::uint64_t length) {
  auto message = head_message(response, keep_alive, length);
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  std::string header;
  boost::system::error_code error;
  while (!serializer.is_done() && !error) {
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      header += beast::buffers_to_string(buffers);
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  if (error) co_return error;
  auto flags = length > 0 ? MSG_MORE : 0;
  std::string_view left = header;
  auto& socket = stream.socket();
  while (!left.empty()) {
    std::size_t sent = socket.send(asio::buffer(left), flags, error);
    if (error == asio::error::would_block) {
      deadline.within(transfer_timeout);
      std::tie(error, sent) = co_await stream.async_write_some(asio::buffer(left), use_tuple);
    }
    if (error) co_return error;
    left.remove_prefix(sent);
  }
  co_return boost::system::error_code{};
}

asio::awaitable<void> run_plain_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                           std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                           tcp::socket socket) {
  return run_connection(std::move(server), std::move(connection), std::move(router), std::move(state),
                        beast::tcp_stream(std::move(socket)));
}

}  // namespace kestu::server::http
