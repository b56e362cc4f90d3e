#pragma once
// Inside the HTTP layer only: HTTP/1.1 on one connection, request by request: the header read
// under its timeouts, the body when the handler asks for it, the answer written from memory or
// from a file. Included by the plain TCP connection and by the TLS connection, each compiled
// on its own, so that neither compiles the other's instantiations.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/closed_on_exit.hpp"
#include "server/http/bodiless_status.hpp"
#include "server/http/connection.hpp"
#include "server/http/deadline.hpp"
#include "server/http/listener.hpp"
#include "server/http/request_bodies.hpp"
#include "server/http/websocket_stream.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The first bytes of a file answer, sent in one write with the header.
inline constexpr std::size_t file_chunk = 64 * 1024;
// Room the read buffer gets before body bytes are read. A buffer sized for the header alone
// would cap every read of the body at that size (the parser reads at most what the buffer
// already holds room for), a few KiB a round trip for a pack of hundreds of MB.
inline constexpr std::size_t body_read_room = 64 * 1024;

// A request body as it arrives. Beast's string body reserves the whole declared length before
// the first byte comes; this one grows with the bytes received (grow_body), so a client that
// declares much and sends little makes the server hold little.
struct ReceivedBody {
  using value_type = std::string;

  class reader {
    std::string& body_;
    std::optional<std::uint64_t> declared_;

  public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, std::string& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& error) {
      if (length) declared_ = *length;
      error = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        error = bhttp::error::buffer_overflow;
        return 0;
      }
      grow_body(body_, extra, declared_);
      for (auto piece : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(piece.data()), piece.size());
      error = {};
      return extra;
    }

    void finish(boost::system::error_code& error) { error = {}; }
  };
};

// The request as routes see it; an absolute-form target is routed by its path, and its
// authority stands for the host.
Request to_request(const bhttp::request<ReceivedBody>& message, const tcp::endpoint& peer);

// Framing the parser lets through but HTTP/1.1 forbids: a transfer coding other than one
// final "chunked" (the body would be read as the next request), and an HTTP/1.1 request
// without exactly one Host.
bool has_sound_framing(const bhttp::request<ReceivedBody>& message);

BodyReadError body_read_error(boost::system::error_code error);

// The answer's status and headers with no body, for a header sent on its own.
bhttp::response<bhttp::empty_body> head_message(const Response& response, bool keep_alive,
                                                std::optional<std::uint64_t> length);

// The deadline of a connection on `socket`, watched from now on.
std::shared_ptr<Deadline> watch_connection(tcp::socket& socket);

// A plain TCP connection's file answer (plain_connection.cpp): its header, sent with the
// file's first bytes, then the file by sendfile.
asio::awaitable<boost::system::error_code> write_file_header(beast::tcp_stream& stream, Deadline& deadline,
                                                             const Response& response, bool keep_alive,
                                                             std::uint64_t length);
asio::awaitable<boost::system::error_code> send_file_range(beast::tcp_stream& stream, Deadline& deadline, int fd,
                                                           std::uint64_t offset, std::uint64_t length);

template <class Message>
void copy_head(const Response& response, Message& message) {
  message.result(response.status);
  for (const auto& [name, value] : response.headers.fields) message.insert(name, value);
}

// A plain TCP connection's socket is non-blocking from its start (sendfile needs it), so what
// the socket takes at once is written by a direct call: no wait, no timer and no wake-up of
// the event loop for an answer that fits its send buffer.
template <class Stream>
inline constexpr bool writes_directly = std::is_same_v<Stream, beast::tcp_stream>;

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

// One read of body bytes into `parser`, at the body's pace.
template <class Stream>
asio::awaitable<boost::system::error_code> read_body_bytes(Stream& stream, Deadline& deadline, BodyPace& pace,
                                                           beast::flat_buffer& buffer,
                                                           bhttp::request_parser<ReceivedBody>& parser) {
  deadline.by(pace.begin_wait());
  auto [error, count] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
  pace.end_wait();
  pace.received(count);
  co_return error;
}

// Reads what is left of a request body under the parser's limit, at the body's pace, holding in
// `hold` what the body takes in memory as it grows.
template <class Stream>
asio::awaitable<std::expected<void, BodyReadError>> read_rest_of_body(Stream& stream, Deadline& deadline, BodyPace& pace,
                                                                      beast::flat_buffer& buffer,
                                                                      bhttp::request_parser<ReceivedBody>& parser,
                                                                      BodyHold& hold) {
  if (!parser.is_done()) buffer.reserve(body_read_room);
  while (!parser.is_done()) {
    if (auto error = co_await read_body_bytes(stream, deadline, pace, buffer, parser))
      co_return std::unexpected(body_read_error(error));
    if (!hold.cover(parser.get().body().capacity())) co_return std::unexpected(bodies_over_budget());
  }
  co_return std::expected<void, BodyReadError>{};
}

// Before the first byte of a body is read: a declared length over the limit is refused unread,
// a client waiting for "100 Continue" gets it, and the limit is set for what follows.
template <class Stream>
asio::awaitable<std::expected<void, BodyReadError>> begin_body(Stream& stream, Deadline& deadline,
                                                               bhttp::request_parser<ReceivedBody>& parser,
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
    Stream& stream, Deadline& deadline, BodyPace& pace, beast::flat_buffer& buffer,
    bhttp::request_parser<ReceivedBody>& parser) {
  std::string& piece = parser.get().body();
  piece.clear();
  if (!parser.is_done()) buffer.reserve(body_read_room);
  while (piece.empty() && !parser.is_done()) {
    auto error = co_await read_body_bytes(stream, deadline, pace, buffer, parser);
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

// The answer's header alone (HEAD, or an answer without a body) with the given length.
template <class Stream>
asio::awaitable<boost::system::error_code> write_header_only(Stream& stream, Deadline& deadline, const Response& response,
                                                             bool keep_alive, std::optional<std::uint64_t> length) {
  auto message = head_message(response, keep_alive, length);
  co_return co_await write_message(stream, deadline, message);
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
    platform::ClosedOnExit opened{body_descriptor(*response.file)};
    int fd = opened.fd;
    if (fd < 0) {
      Response failed = file_open_failure(response);
      co_return co_await write_response(stream, deadline, failed, false, head_only, scratch);
    }
    std::uint64_t offset = response.file->offset, left = response.file->length;
    if (head_only) co_return co_await write_header_only(stream, deadline, response, keep_alive, left);
    if constexpr (writes_directly<Stream>) {
      if (auto error = co_await write_file_header(stream, deadline, response, keep_alive, left)) co_return error;
      co_return co_await send_file_range(stream, deadline, fd, offset, left);
    } else {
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

// Waits for the first bytes of the next request (`first_wait`: the first request's own limit or
// the idle limit between requests), then for its whole header (`header_wait`, in all). Between
// requests (`answered_at`: when the answer before began to leave) the connection waits, and may
// be closed to make room; until the whole header has come it is unfinished; then busy.
template <class Stream>
asio::awaitable<boost::system::error_code> read_request_header(Stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                                               bhttp::request_parser<ReceivedBody>& parser,
                                                               std::chrono::steady_clock::duration first_wait,
                                                               std::chrono::steady_clock::duration header_wait,
                                                               Connection& connection,
                                                               std::optional<std::int64_t> answered_at) {
  const auto taken = asio::error::make_error_code(asio::error::operation_aborted);
  if (buffer.size() == 0) {
    deadline.within(first_wait);
    if (answered_at ? !enter_stage(connection, Stage::waiting, *answered_at) : closed_for_room(connection)) co_return taken;
    auto [error, count] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (closed_for_room(connection)) co_return taken;
    if (error) co_return error == asio::error::eof ? bhttp::error::end_of_stream : error;
    buffer.commit(count);
  }
  // Mostly the whole header came with the first read: parsed from the buffer, it needs no
  // further read and no timer.
  boost::system::error_code error;
  parser.eager(false);
  buffer.consume(parser.put(buffer.data(), error));
  if (parser.is_header_done() || (error && error != bhttp::error::need_more))
    co_return enter_stage(connection, Stage::busy) ? error : taken;
  // A first request has been unfinished since its accept.
  if (answered_at && !enter_stage(connection, Stage::unfinished)) co_return taken;
  deadline.within(header_wait);
  auto [read_error, count] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  co_return enter_stage(connection, Stage::busy) ? read_error : taken;
}

// Lets the watcher go however the connection's coroutine ends, a handler's exception included,
// so it never closes a socket that is gone.
struct EndsDeadline {
  Deadline& deadline;
  ~EndsDeadline() { deadline.end(); }
};

// HTTP/1.1 on `stream` until the connection ends. `watched`: the connection's deadline when its
// watch began earlier (the TLS handshake); else one is made here.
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

  const ConnectionLimits limits = server->limits;
  // When the last answer began to leave: from then on its connection waits for the next
  // request, so that of an address's connections the one answered first has waited longest
  // however their threads are scheduled (each next request comes after the answer before).
  std::optional<std::int64_t> answered_at;
  for (;;) {
    connection->idle = true;
    if (server->stopping) break;
    bhttp::request_parser<ReceivedBody> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    auto read_error = co_await read_request_header(stream, deadline, buffer, parser,
                                                   answered_at ? limits.idle : limits.first_byte, limits.header,
                                                   *connection, answered_at);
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
      if (!co_await write_response(stream, deadline, bad, false, false, scratch) && enter_stage(*connection, Stage::closing))
        co_await linger_and_close(stream, deadline);
      break;
    }

    Request request = to_request(parser.get(), peer);
    request.can_upgrade = true;
    request.over_https = std::is_same_v<Stream, TlsStream>;
    BodyPace pace(limits);
    bool body_pending = !parser.is_done();
    bool body_abandoned = false;
    request.charge_to_user = [&](const std::string& user_id) { return charge_to_user(*server, *connection, user_id); };
    // A stranger's body is not read on an extra place past its address's share; the body's size
    // sets its pace.
    auto body_refused = [&](std::optional<std::uint64_t> limit) -> std::optional<BodyReadError> {
      if (connection->extra) return address_over_share();
      auto declared = parser.content_length();
      pace.sized(declared ? std::optional<std::uint64_t>(*declared) : std::nullopt, limit);
      return std::nullopt;
    };
    request.body_source = [&](std::optional<std::uint64_t> limit)
        -> asio::awaitable<std::expected<std::string, BodyReadError>> {
      if (!body_pending) co_return std::string();
      if (auto refused = body_refused(limit)) {
        body_abandoned = true;
        co_return std::unexpected(std::move(*refused));
      }
      // Held in memory while it comes, the body counts against the budget of those it is for.
      BodyHold hold(request_bodies(), limits, body_owner(request, connection->client));
      if (auto begun = co_await begin_body(stream, deadline, parser, limit); !begun) {
        body_abandoned = true;
        co_return std::unexpected(std::move(begun).error());
      }
      auto read = co_await read_rest_of_body(stream, deadline, pace, buffer, parser, hold);
      deadline.none();
      body_pending = false;
      if (!read) {
        body_abandoned = true;
        co_return std::unexpected(std::move(read).error());
      }
      co_return std::move(parser.get().body());
    };
    bool body_begun = false;
    request.body_chunk_source = [&](std::optional<std::uint64_t> limit)
        -> asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> {
      if (!body_pending) co_return std::nullopt;
      if (!body_begun) {
        if (auto refused = body_refused(limit)) {
          body_abandoned = true;
          co_return std::unexpected(std::move(*refused));
        }
        if (auto begun = co_await begin_body(stream, deadline, parser, limit); !begun) {
          body_abandoned = true;
          co_return std::unexpected(std::move(begun).error());
        }
        body_begun = true;
      }
      auto piece = co_await read_body_piece(stream, deadline, pace, buffer, parser);
      if (!piece) {
        body_abandoned = true;
        co_return std::unexpected(body_read_error(piece.error()));
      }
      if (parser.is_done()) body_pending = false;
      co_return *piece;
    };

    Response response = co_await dispatch(*router, state, request);
    request.body_source = nullptr;
    request.charge_to_user = nullptr;
    // Still on an extra place, the request was a stranger's (or its user had no room left): it
    // is refused, and the connection ends after the answer.
    const bool on_extra_place = connection->extra;
    if (on_extra_place && (!request.signed_in || response.websocket))
      response = text_response(503, std::string(address_over_share_text));
    if (on_extra_place && body_pending) body_abandoned = true;

    if (response.websocket && response.status == 101) {
      // The WebSocket stream keeps its own timeouts.
      deadline.end();
      auto session = std::move(response.websocket);
      auto socket_holder = std::make_unique<WebSocket>(std::move(stream));
      connection->socket = &tcp_socket_of(*socket_holder);
      auto accept_error = co_await accept_upgrade(*socket_holder, bhttp::request<bhttp::string_body>(std::move(parser.get().base())));
      connection->idle = false;
      if (!accept_error) co_await (*session)(*socket_holder);
      connection->socket = nullptr;
      co_return;
    }

    // A body the handler left unread is read and dropped, a read's worth at a time, when it is
    // small; otherwise the connection ends after this answer. While it drains, the connection
    // holds its place no more firmly than one whose request has not all come.
    if (body_pending && !body_abandoned) {
      auto declared = parser.content_length();
      if (!declared || *declared > default_body_limit) {
        body_abandoned = true;
      } else if (enter_stage(*connection, Stage::unfinished)) {
        parser.body_limit(default_body_limit);
        for (;;) {
          auto piece = co_await read_body_piece(stream, deadline, pace, buffer, parser);
          if (!piece) body_abandoned = true;
          if (!piece || !*piece) break;
        }
      }
      if (!enter_stage(*connection, Stage::busy)) break;
    }

    bool keep_alive = parser.get().keep_alive() && !body_abandoned && !server->stopping && !on_extra_place;
    bool head_only = request.method == "HEAD";
    answered_at = steady_ticks();
    auto write_error = co_await write_response(stream, deadline, response, keep_alive, head_only, scratch);
    // Its last answer written (or failed), the connection only ends, also while what the answer
    // held is let go.
    if (write_error || !keep_alive) enter_stage(*connection, Stage::closing);
    // Done with the answer however the write went: a file made for it goes now, not when the
    // connection's next request arrives.
    response = Response{};
    deadline.none();
    if (write_error) break;
    if (body_abandoned) {
      if (enter_stage(*connection, Stage::closing)) co_await linger_and_close(stream, deadline);
      break;
    }
    if (!keep_alive) break;
  }
  // From here it only ends: it keeps out no new connection.
  enter_stage(*connection, Stage::closing);
  connection->socket = nullptr;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

}  // namespace kestu::server::http
