#include "server/http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <list>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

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
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "platform/closed_on_exit.hpp"
#include "server/http/connection.hpp"
#include "server/http/deadline.hpp"
#include "server/http/bodiless_status.hpp"
#include "server/http/header_text.hpp"
#include "server/http/http2.hpp"
#include "server/http/tls_settings.hpp"
#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The first bytes of a file answer, sent in one write with the header.
constexpr std::size_t file_chunk = 64 * 1024;
// Connections open at once, at most; further ones are refused at accept. Kept well below the
// process's descriptor limit so that files and databases can still be opened.
constexpr std::size_t max_connections = 10'000;
constexpr std::size_t descriptors_kept_free = 1'000;
// Room the read buffer gets before body bytes are read. A buffer sized for the header alone
// would cap every read of the body at that size (the parser reads at most what the buffer
// already holds room for), a few KiB a round trip for a pack of hundreds of MB.
constexpr std::size_t body_read_room = 64 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_connections;
  auto usable = limit.rlim_cur > descriptors_kept_free * 2 ? limit.rlim_cur - descriptors_kept_free : limit.rlim_cur / 2;
  return std::clamp<std::size_t>(usable, 16, max_connections);
}

}  // namespace

void log_connection_failure(std::string_view what) {
  auto logger = spdlog::get("kestu_server");
  if (!logger) logger = spdlog::default_logger();
  logger->error("a request failed: {}", json::log_text(what));
}

struct HttpServer {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::atomic<bool> stopping{false};
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::size_t connections_cap = connection_cap();
  TlsSettingsPtr tls;  // set for an HTTPS listener
  // Where accepted connections run, in turn; empty: a strand of `executor` each.
  std::vector<asio::any_io_executor> connection_executors;
  std::size_t next_connection_executor = 0;

  explicit HttpServer(asio::any_io_executor ex)
      : executor(ex), accept_strand(asio::make_strand(ex)), acceptor(accept_strand) {}
};

std::expected<std::shared_ptr<HttpServer>, ListenError> bind_http_server(asio::any_io_executor executor,
                                                                         const std::string& address, std::uint16_t port) {
  // sendfile has no MSG_NOSIGNAL: a client that drops a download would otherwise end the
  // whole process with SIGPIPE instead of failing that one write with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto server = std::make_shared<HttpServer>(executor);
  boost::system::error_code error;
  auto ip = asio::ip::make_address(address, error);
  if (error) return std::unexpected(ListenError{false, error.message()});
  tcp::endpoint endpoint(ip, port);
  auto fail = [&](const boost::system::error_code& failure) {
    return std::unexpected(ListenError{failure == asio::error::address_in_use, failure.message(),
                                       failure == asio::error::access_denied || failure == asio::error::no_permission});
  };
  if (server->acceptor.open(endpoint.protocol(), error)) return fail(error);
  if (server->acceptor.set_option(asio::socket_base::reuse_address(true), error)) return fail(error);
  if (server->acceptor.bind(endpoint, error)) return fail(error);
  if (server->acceptor.listen(asio::socket_base::max_listen_connections, error)) return fail(error);
  server->endpoint = server->acceptor.local_endpoint(error);
  if (error) return fail(error);
  return server;
}

std::expected<std::shared_ptr<HttpServer>, ListenError> bind_https_server(asio::any_io_executor executor,
                                                                          const std::string& address, std::uint16_t port,
                                                                          TlsSettingsPtr tls) {
  auto server = bind_http_server(std::move(executor), address, port);
  if (server) (*server)->tls = std::move(tls);
  return server;
}

void spread_connections(HttpServer& server, std::vector<asio::any_io_executor> executors) {
  server.connection_executors = std::move(executors);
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

// The origin-form of an absolute-form target ("http://host/a?b" -> "/a?b"), and its authority.
std::pair<std::string_view, std::string_view> split_absolute_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with('/')) return {target, {}};
  std::string scheme = lower_ascii(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return {target, {}};
  std::string_view rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return {"/", rest};
  return {rest.substr(path_start), rest.substr(0, path_start)};
}

Request to_request(const bhttp::request<bhttp::string_body>& message, const tcp::endpoint& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  // An absolute-form target is routed by its path, and its authority stands for the host.
  auto [origin_form, authority] = split_absolute_form(request.target);
  if (!authority.empty()) request.headers.set("host", std::string(authority));
  set_path_and_query(request, origin_form);
  boost::system::error_code ignored;
  request.remote_address = peer.address().to_string(ignored);
  return request;
}

// Framing the parser lets through but HTTP/1.1 forbids: a transfer coding other than one
// final "chunked" (the body would be read as the next request), and an HTTP/1.1 request
// without exactly one Host.
bool has_sound_framing(const bhttp::request<bhttp::string_body>& message) {
  std::size_t codings = 0;
  bool chunked_last = false;
  auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = trim_blanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked_last = beast::iequals(coding, "chunked");
    }
  }
  // We decode no transfer coding but chunked, so a list of several is refused too.
  if (codings > 1 || (codings == 1 && (!chunked_last || message.version() < 11))) return false;
  if (message.version() >= 11 && message.count(bhttp::field::host) != 1) return false;
  return true;
}

template <class Message>
void copy_head(const Response& response, Message& message) {
  message.result(response.status);
  for (const auto& [name, value] : response.headers.fields) message.insert(name, value);
}

// A plain TCP connection's socket is non-blocking from its start (sendfile needs it), so what
// the socket takes at once is written by a direct call: no wait, no timer and no wake-up of
// the event loop for an answer that fits its send buffer.
template <class Stream>
constexpr bool writes_directly = std::is_same_v<Stream, beast::tcp_stream>;

// Writes a whole message; a write that makes no progress for transfer_timeout fails.
template <class Stream, class Body>
asio::awaitable<boost::system::error_code> write_message(Stream& stream, Deadline& deadline,
                                                         bhttp::response<Body>& message) {
  bhttp::response_serializer<Body> serializer(message);
  if constexpr (writes_directly<Stream>) {
    boost::system::error_code error;
    while (!serializer.is_done() && !error) bhttp::write_some(stream.socket(), serializer, error);
    if (error && error != asio::error::would_block) co_return error;
  }
  while (!serializer.is_done()) {
    deadline.within(transfer_timeout);
    auto [error, count] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

// Reads what is left of a request body under the parser's limit; a read that makes no
// progress for transfer_timeout fails.
template <class Stream>
asio::awaitable<boost::system::error_code> read_rest_of_body(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                                             bhttp::request_parser<bhttp::string_body>& parser) {
  if (!parser.is_done()) buffer.reserve(body_read_room);
  while (!parser.is_done()) {
    deadline.within(transfer_timeout);
    auto [error, count] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

BodyReadError body_read_error(boost::system::error_code error) {
  if (error == bhttp::error::body_limit) return body_too_large();
  return BodyReadError{false, error.message()};
}

// Before the first byte of a body is read: a declared length over the limit is refused
// unread, a client waiting for "100 Continue" gets it, and the limit is set for what follows.
template <class Stream>
asio::awaitable<std::expected<void, BodyReadError>> begin_body(Stream& stream, Deadline& deadline,
                                                               bhttp::request_parser<bhttp::string_body>& parser,
                                                               std::optional<std::uint64_t> limit) {
  auto declared = parser.content_length();
  auto waits_to_continue = begin_body_rule(declared ? std::optional<std::uint64_t>(*declared) : std::nullopt,
                                           parser.get()[bhttp::field::expect], limit);
  if (!waits_to_continue) co_return std::unexpected(std::move(waits_to_continue).error());
  if (*waits_to_continue) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
    if (auto error = co_await write_message(stream, deadline, go_on)) co_return std::unexpected(BodyReadError{false, error.message()});
  }
  if (limit) parser.body_limit(*limit);
  else parser.body_limit(boost::none);
  co_return std::expected<void, BodyReadError>{};
}

// The next piece of a streamed body: the parser's body string is emptied and refilled by the
// next read that brings body bytes, so it never holds more than one read's worth (the limit
// counts every byte as it arrives). An empty piece once the body is done means its end.
template <class Stream>
asio::awaitable<std::expected<std::optional<std::string_view>, boost::system::error_code>> read_body_piece(
    Stream& stream, Deadline& deadline, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& parser) {
  std::string& piece = parser.get().body();
  piece.clear();
  if (!parser.is_done()) buffer.reserve(body_read_room);
  while (piece.empty() && !parser.is_done()) {
    deadline.within(transfer_timeout);
    auto [error, count] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    deadline.none();
    if (error) co_return std::unexpected(error);
  }
  if (piece.empty()) co_return std::nullopt;
  co_return std::string_view(piece);
}

// Sends `length` bytes of the open file from `offset` through the TLS stream, a chunk at a
// time (`scratch` holds file_chunk bytes).
template <class Stream>
asio::awaitable<boost::system::error_code> send_file_range(Stream& stream, Deadline& deadline, int fd, std::uint64_t offset,
                                                           std::uint64_t length, char* scratch) {
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, file_chunk));
    ssize_t count = ::pread(fd, scratch, want, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
    deadline.within(transfer_timeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(scratch, static_cast<std::size_t>(count)), use_tuple);
    if (error) co_return error;
    offset += static_cast<std::uint64_t>(count);
    length -= static_cast<std::uint64_t>(count);
  }
  co_return boost::system::error_code{};
}

// Sends `length` bytes of the open file from `offset` with sendfile, straight from the page
// cache (the socket is non-blocking: see writes_directly); waiting for room in the socket
// counts against transfer_timeout.
asio::awaitable<boost::system::error_code> send_file_range(beast::tcp_stream& stream, Deadline& deadline, int fd, std::uint64_t offset,
                                                           std::uint64_t length, char*) {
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

// The answer's status and headers with no body, for a header sent on its own.
bhttp::response<bhttp::empty_body> head_message(const Response& response, bool keep_alive,
                                                std::optional<std::uint64_t> length) {
  bhttp::response<bhttp::empty_body> message;
  copy_head(response, message);
  message.keep_alive(keep_alive);
  if (length) message.content_length(*length);
  return message;
}

// The answer's header alone (HEAD, or an answer without a body) with the given length.
template <class Stream>
asio::awaitable<boost::system::error_code> write_header_only(Stream& stream, Deadline& deadline, const Response& response,
                                                             bool keep_alive, std::optional<std::uint64_t> length) {
  auto message = head_message(response, keep_alive, length);
  co_return co_await write_message(stream, deadline, message);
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

// Writes the answer; `head_only` for HEAD requests (headers as for GET, no body). On a plain
// TCP connection a file answer is its header (write_file_header) and sendfile; through TLS the
// header leaves in one write with the file's first bytes (read into `scratch`, which the
// connection keeps for its next answers) and the rest follows a chunk at a time.
template <class Stream>
asio::awaitable<boost::system::error_code> write_response(Stream& stream, Deadline& deadline, Response& response,
                                                          bool keep_alive, bool head_only,
                                                          std::unique_ptr<char[]>& scratch) {
  if (response.file) {
    platform::ClosedOnExit opened{::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC)};
    int fd = opened.fd;
    if (fd < 0) {
      Response failed = file_open_failure(response);
      co_return co_await write_response(stream, deadline, failed, false, head_only, scratch);
    }
    std::uint64_t offset = response.file->offset, left = response.file->length;
    if (head_only) co_return co_await write_header_only(stream, deadline, response, keep_alive, left);
    if constexpr (writes_directly<Stream>) {
      if (auto error = co_await write_file_header(stream, deadline, response, keep_alive, left)) co_return error;
      co_return co_await send_file_range(stream, deadline, fd, offset, left, nullptr);
    }
    if (!scratch) scratch = std::make_unique<char[]>(file_chunk);
    auto first = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_chunk));
    std::size_t got = 0;
    while (got < first) {
      ssize_t count = ::pread(fd, scratch.get() + got, first - got, static_cast<off_t>(offset + got));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
      got += static_cast<std::size_t>(count);
    }
    bhttp::response<bhttp::buffer_body> message;
    copy_head(response, message);
    message.keep_alive(keep_alive);
    message.content_length(left);
    message.body().data = got > 0 ? scratch.get() : nullptr;
    message.body().size = got;
    message.body().more = false;
    if (auto error = co_await write_message(stream, deadline, message)) co_return error;
    co_return co_await send_file_range(stream, deadline, fd, offset + got, left - got, scratch.get());
  }
  std::optional<std::uint64_t> length;
  if (!has_no_body(response.status)) length = response.body.size();
  if (head_only) co_return co_await write_header_only(stream, deadline, response, keep_alive, length);
  bhttp::response<bhttp::string_body> message;
  copy_head(response, message);
  message.keep_alive(keep_alive);
  if (length) message.content_length(*length);
  message.body() = std::move(response.body);
  co_return co_await write_message(stream, deadline, message);
}

// Reads and drops what the client still sends, for a short while, then closes.
template <class Stream>
asio::awaitable<void> linger_and_close(Stream& stream, Deadline& deadline) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  deadline.within(linger_time);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
  }
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// Waits for the first bytes of the next request (idle_timeout), then for its whole header
// (header_timeout).
template <class Stream>
asio::awaitable<boost::system::error_code> read_request_header(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                                               bhttp::request_parser<bhttp::string_body>& parser) {
  if (buffer.size() == 0) {
    deadline.within(idle_timeout);
    auto [error, count] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (error) co_return error == asio::error::eof ? bhttp::error::end_of_stream : error;
    buffer.commit(count);
  }
  // Mostly the whole header came with the first read: parsed from the buffer, it needs no
  // further read and no timer.
  boost::system::error_code error;
  parser.eager(false);
  buffer.consume(parser.put(buffer.data(), error));
  if (parser.is_header_done() || (error && error != bhttp::error::need_more)) co_return error;
  deadline.within(header_timeout);
  auto [read_error, count] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  co_return read_error;
}

// Ends the connection once its deadline passed.
asio::awaitable<void> watch_connection_deadline(std::shared_ptr<Deadline> deadline) {
  // Sleeping no longer than a transfer wait lasts, a transfer wait that begins while the
  // watcher sleeps never needs to wake it.
  co_await watch_deadline(
      deadline->timer, [&] { return deadline->due; }, [&] { return deadline->socket == nullptr; },
      [&] {
        boost::system::error_code ignored;
        deadline->socket->close(ignored);
      },
      transfer_timeout);
}

// The deadline of a connection on `socket`, watched from now on.
std::shared_ptr<Deadline> watch_connection(tcp::socket& socket) {
  auto deadline = std::make_shared<Deadline>(socket.get_executor());
  deadline->socket = &socket;
  asio::co_spawn(socket.get_executor(), watch_connection_deadline(deadline), asio::detached);
  return deadline;
}

// Lets the watcher go however the connection's coroutine ends, a handler's exception included,
// so it never closes a socket that is gone.
struct EndsDeadline {
  Deadline& deadline;
  ~EndsDeadline() { deadline.end(); }
};

// `deadline`: the connection's, when its watch began earlier (the TLS handshake); else one is
// made here.
template <class Stream>
asio::awaitable<void> run_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                     Stream stream, std::shared_ptr<Deadline> watched = nullptr) {
  auto& lowest = beast::get_lowest_layer(stream);
  connection->socket = &lowest.socket();
  std::shared_ptr<Deadline> deadline_holder = watched ? std::move(watched) : watch_connection(lowest.socket());
  Deadline& deadline = *deadline_holder;
  // The socket may have moved since the watch began (into the TLS stream).
  deadline.socket = &lowest.socket();
  EndsDeadline ends_deadline{deadline};
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratch;
  boost::system::error_code ignored;
  tcp::endpoint peer = lowest.socket().remote_endpoint(ignored);
  if constexpr (writes_directly<Stream>) {
    boost::system::error_code error;
    lowest.socket().non_blocking(true, error);
    if (error) {
      lowest.socket().close(ignored);
      connection->socket = nullptr;
      co_return;
    }
  }

  for (;;) {
    connection->idle = true;
    if (server->stopping) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    auto read_error = co_await read_request_header(stream, deadline, buffer, parser);
    connection->idle = false;
    if (read_error) {
      if (read_error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && read_error != bhttp::error::end_of_stream) {
        Response bad = text_response(400, "bad request");
        co_await write_response(stream, deadline, bad, false, false, scratch);
      }
      break;
    }
    deadline.none();
    if (!has_sound_framing(parser.get())) {
      // Whatever follows the header cannot be told apart from a next request: answer and
      // close without reading it.
      Response bad = text_response(400, "bad request");
      if (!co_await write_response(stream, deadline, bad, false, false, scratch)) co_await linger_and_close(stream, deadline);
      break;
    }

    Request request = to_request(parser.get(), peer);
    request.can_upgrade = true;
    bool body_pending = !parser.is_done();
    bool body_abandoned = false;
    request.body_source = [&](std::optional<std::uint64_t> limit)
        -> asio::awaitable<std::expected<std::string, BodyReadError>> {
      if (!body_pending) co_return std::string();
      if (auto begun = co_await begin_body(stream, deadline, parser, limit); !begun) {
        body_abandoned = true;
        co_return std::unexpected(std::move(begun).error());
      }
      auto error = co_await read_rest_of_body(stream, deadline, buffer, parser);
      deadline.none();
      body_pending = false;
      if (error) {
        body_abandoned = true;
        co_return std::unexpected(body_read_error(error));
      }
      co_return std::move(parser.get().body());
    };
    bool body_begun = false;
    request.body_chunk_source = [&](std::optional<std::uint64_t> limit)
        -> asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> {
      if (!body_pending) co_return std::nullopt;
      if (!body_begun) {
        if (auto begun = co_await begin_body(stream, deadline, parser, limit); !begun) {
          body_abandoned = true;
          co_return std::unexpected(std::move(begun).error());
        }
        body_begun = true;
      }
      auto piece = co_await read_body_piece(stream, deadline, buffer, parser);
      if (!piece) {
        body_abandoned = true;
        co_return std::unexpected(body_read_error(piece.error()));
      }
      if (parser.is_done()) body_pending = false;
      co_return *piece;
    };

    Response response = co_await dispatch(*router, state, request);
    request.body_source = nullptr;

    if (response.websocket && response.status == 101) {
      auto session = response.websocket;
      // The WebSocket stream keeps its own timeouts.
      deadline.end();
      auto socket_holder = std::make_unique<WebSocket>(std::move(stream));
      connection->socket = &tcp_socket_of(*socket_holder);
      auto request_message = parser.release();
      auto [accept_error] = co_await with_stream(*socket_holder, [&](auto& websocket) {
        websocket.set_option(boost::beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
        return websocket.async_accept(request_message, use_tuple);
      });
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
        if (co_await read_rest_of_body(stream, deadline, buffer, parser)) body_abandoned = true;
      }
    }

    bool keep_alive = parser.get().keep_alive() && !body_abandoned && !server->stopping;
    bool head_only = request.method == "HEAD";
    auto write_error = co_await write_response(stream, deadline, response, keep_alive, head_only, scratch);
    // Done with the answer however the write went: a file made for it goes now, not when the
    // connection's next request arrives.
    response = Response{};
    deadline.none();
    if (write_error) break;
    if (body_abandoned) {
      co_await linger_and_close(stream, deadline);
      break;
    }
    if (!keep_alive) break;
  }
  connection->socket = nullptr;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

// A TLS connection: the handshake within tls_handshake_limit, then HTTP/2 when the handshake
// agreed on it, else HTTP/1.1 as above.
asio::awaitable<void> run_tls_connection(std::shared_ptr<HttpServer> server, std::shared_ptr<Connection> connection,
                                         std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                         tcp::socket socket) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), server->tls->context);
  connection->socket = &beast::get_lowest_layer(stream).socket();
  auto deadline = watch_connection(beast::get_lowest_layer(stream).socket());
  EndsDeadline ends_deadline{*deadline};
  deadline->within(tls_handshake_limit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  deadline->none();
  if (handshake_error || server->stopping || is_validation_handshake(stream.native_handle())) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    connection->socket = nullptr;
    co_return;
  }
  if (agreed_on_http2(stream)) {
    // HTTP/2 watches its own deadlines.
    deadline->end();
    boost::system::error_code ignored;
    auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ignored);
    co_await serve_http2(stream, *connection, server->stopping, std::move(router), std::move(state),
                         peer.address().to_string(ignored));
    connection->socket = nullptr;
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }
  co_await run_connection(std::move(server), std::move(connection), std::move(router), std::move(state), std::move(stream),
                          deadline);
}

// Past the connection cap: a short 503 and the connection is closed, without reading.
template <class Socket>
void refuse_connection(Socket& socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(busy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

namespace {

// Each spread executor has one thread of its own, so a connection there needs no strand: its
// reader, writer and timers never run at once, and no wake-up crosses threads.
asio::any_io_executor connection_executor(HttpServer& server) {
  if (server.connection_executors.empty()) return asio::make_strand(server.executor);
  auto& chosen = server.connection_executors[server.next_connection_executor];
  server.next_connection_executor = (server.next_connection_executor + 1) % server.connection_executors.size();
  return chosen;
}

asio::awaitable<void> accept_and_drain(std::shared_ptr<HttpServer> server, std::shared_ptr<const Router> router,
                                       std::shared_ptr<AppState> state) {
  while (!server->stopping) {
    auto connection_strand = connection_executor(*server);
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
      if (server->connections.size() >= server->connections_cap) {
        refuse_connection(socket);
        continue;
      }
      server->connections.push_back(connection);
    }
    // Small answers and WebSocket frames leave at once instead of waiting for the peer's
    // delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_task = server->tls ? run_tls_connection(server, connection, router, state, std::move(socket))
                                       : run_connection(server, connection, router, state, beast::tcp_stream(std::move(socket)));
    asio::co_spawn(connection_strand, std::move(connection_task),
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
