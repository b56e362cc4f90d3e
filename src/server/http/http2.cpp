#include "server/http/http2.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "server/http/bodiless_status.hpp"
#include "server/http/deadline.hpp"
#include "server/http/header_text.hpp"
#include "server/http/request_bodies.hpp"

namespace kestu::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// Streams a peer may have open at once; a stream over this (counting handlers still running
// for streams the peer already reset) is refused.
constexpr std::uint32_t max_concurrent_streams = 100;
// Request body bytes a stream may send ahead of its handler reading them, and all streams
// together: what a peer can make us hold besides the bodies handlers asked for.
constexpr std::int32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 1024 * 1024;
// Until a stream of it has signed in, a connection is a stranger's: it needs only a sign-in and
// the pages around it, so it may have fewer streams open, with a window a sign-in's body fits in.
constexpr std::uint32_t stranger_concurrent_streams = 8;
constexpr std::int32_t stranger_window = 64 * 1024;
// What one open stream holds besides its body and the library's bytes: the stream, its request
// and its handler's frames.
constexpr std::uint64_t stream_cost = 8 * 1024;
// Freed memory goes back to the system this long after HTTP/2 connections end, once for all
// that end meanwhile.
constexpr auto trim_delay = std::chrono::milliseconds(200);
// Bytes of answer frames gathered into one socket write.
constexpr std::size_t write_batch = 64 * 1024;
// Each header field counts its name, its value and this much, as HTTP/2 counts the header list.
constexpr std::size_t header_field_overhead = 32;

std::atomic<bool> trim_pending{false};

// Hands freed memory back to the system a little after connections end: what many streams held
// would otherwise stay with the program.
void give_back_memory(const asio::any_io_executor& executor) {
  if (trim_pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, trim_delay);
  timer->async_wait([timer](boost::system::error_code) {
    trim_pending = false;
    malloc_trim(0);
  });
}

// A one-waiter wake-up on the connection's strand: the waiter checks its condition, then
// waits; whoever changes the condition notifies.
struct Signal {
  asio::steady_timer timer;
  explicit Signal(asio::any_io_executor executor) : timer(std::move(executor), Clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    timer.expires_at(Clock::time_point::max());
    co_await timer.async_wait(use_tuple);
  }
  void notify() { timer.cancel(); }
};

struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Stream {
  std::int32_t id = 0;
  Request request;
  Clock::time_point began;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool headers_done = false;
  bool remote_closed = false;  // the peer's side ended: the whole body is here
  bool closed = false;         // the stream is gone (answered, reset or the connection ended)
  bool body_begun = false;  // the handler asked for the body
  bool body_abandoned = false;
  bool body_over_budget = false;  // the stranger's connection had no room for more of it
  bool body_stalled = false;  // the body fell below its pace: the stream was reset
  std::optional<BodyPace> pace;  // from the handler's first ask for the body, timed from the stream's start
  Clock::time_point body_due = Clock::time_point::max();  // while the handler waits for body bytes
  bool answering = false;  // an answer was submitted and is not wholly sent
  std::string body_in;       // received, not yet taken by the handler
  std::string body_handed;   // the piece the handler holds, until it asks for the next
  std::size_t handed_unreleased = 0;  // of that piece, bytes the peer's window still counts
  std::uint64_t body_handed_total = 0;
  std::size_t gathered = 0;  // the whole body gathered from the pieces, while the stream lasts
  Signal body_signal;
  // The answer while it is sent.
  Response response;
  FileHandle file;
  std::uint64_t offset = 0;  // in the file, or in response.body
  std::uint64_t left = 0;

  Stream(std::int32_t stream_id, asio::any_io_executor executor) : id(stream_id), began(Clock::now()), body_signal(std::move(executor)) {}
};
using StreamPtr = std::shared_ptr<Stream>;

struct Session : std::enable_shared_from_this<Session> {
  TlsStream& tls;
  Connection& connection;
  std::shared_ptr<HttpServer> server;
  const std::atomic<bool>& stopping;
  const ConnectionLimits limits;
  BodyBudget bodies;  // of this connection's streams, against limits.connection_body_budget
  // Until a stream signs in, all that the connection holds for its streams (the library's bytes
  // past its first, each stream's cost and the bodies) is charged to the stranger's address;
  // one stream with a sign-in's body is the connection's own.
  bool signed_in = false;
  BodyHold stranger_memory;
  std::uint64_t library_bytes = 0;
  std::uint64_t library_baseline = 0;
  std::shared_ptr<const Router> router;
  std::shared_ptr<AppState> state;
  std::string remote_address;
  asio::any_io_executor executor;

  nghttp2_session* h2 = nullptr;
  std::map<std::int32_t, StreamPtr> streams;
  std::vector<StreamPtr> ready;  // requests whose header is complete, to be started
  std::size_t running_handlers = 0;
  bool dead = false;         // the socket failed or was closed: nothing more is sent
  bool reader_done = false;  // nothing more is read; what is queued is still sent
  bool writer_running = true;
  bool watchdog_running = true;
  bool goaway_sent = false;
  bool preface_seen = false;
  bool served = false;  // a request has begun on the connection
  std::optional<Clock::time_point> write_started;
  Clock::time_point started = Clock::now();
  Clock::time_point last_read = Clock::now();
  Clock::time_point last_written = Clock::now();
  Signal write_signal;
  Signal done_signal;
  Signal watch_signal;

  Session(TlsStream& stream, Connection& open, std::shared_ptr<HttpServer> listener, std::shared_ptr<const Router> routes,
          std::shared_ptr<AppState> app, std::string remote, asio::any_io_executor ex)
      : tls(stream), connection(open), server(std::move(listener)), stopping(server->stopping), limits(server->limits),
        stranger_memory(request_bodies(), limits, stranger_at(open.client)), router(std::move(routes)), state(std::move(app)),
        remote_address(std::move(remote)), executor(ex), write_signal(ex), done_signal(ex), watch_signal(ex) {
    stranger_memory.own_bytes = stream_cost + 2 * limits.body_own_bytes;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (h2) nghttp2_session_del(h2);
  }

  // What a stranger's connection holds for its streams, with `more` streams besides.
  std::uint64_t stranger_held(std::size_t more) const {
    std::uint64_t held = library_bytes > library_baseline ? library_bytes - library_baseline : 0;
    held += (std::max(streams.size(), running_handlers) + more) * stream_cost;
    for (const auto& [id, stream] : streams)
      held += stream->body_in.capacity() + stream->body_handed.capacity() + stream->gathered;
    return held;
  }
  // Room for what the streams hold, with `more` streams besides; false when the address's share
  // or strangers' budget has too little left.
  bool charge(std::size_t more) {
    if (signed_in) return true;
    std::uint64_t held = stranger_held(more);
    return held <= stranger_memory.own_bytes + stranger_memory.most && stranger_memory.cover(held);
  }
  void settle_charge() {
    if (!signed_in) stranger_memory.shrink_to(stranger_held(0));
  }
  // A stream has signed in: the connection is a user's from now on, with every stream and window.
  void note_signed_in(const Request& request) {
    if (signed_in || request.signed_in_user.empty() || dead) return;
    signed_in = true;
    stranger_memory.let_go();
    const nghttp2_settings_entry raised[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
    };
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, raised, std::size(raised));
    nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, connection_window);
    kick_writer();
  }

  StreamPtr find(std::int32_t id) {
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second;
  }
  // Once it has served a stream, a connection with none open waits for its next request and
  // may be closed to make room (see on_begin_headers). Its last answer has been handed to the
  // writer by then, so connections start waiting in the order their answers leave.
  void update_idle() {
    connection.idle = streams.empty() && running_handlers == 0;
    if (connection.idle && served && stage_of(connection.stage.load()) != Stage::waiting)
      enter_stage(connection, Stage::waiting);
  }
  // When the connection must next show progress, or a stream's body its next bytes; a shorter
  // one takes effect at once.
  Clock::time_point deadline() const {
    Clock::time_point due = connection_deadline();
    for (const auto& [id, stream] : streams) due = std::min(due, stream->body_due);
    return due;
  }
  Clock::time_point connection_deadline() const {
    Clock::time_point due = Clock::time_point::max();
    if (!preface_seen) due = std::min(due, started + header_timeout);
    for (const auto& [id, stream] : streams) {
      if (!stream->headers_done) due = std::min(due, stream->began + header_timeout);
      // A peer that stops taking an answer (its window stays shut) can't hold the stream.
      if (stream->answering) due = std::min(due, std::max(last_read, last_written) + transfer_timeout);
    }
    if (streams.empty() && running_handlers == 0) due = std::min(due, last_read + idle_timeout);
    if (write_started) due = std::min(due, *write_started + transfer_timeout);
    return due;
  }
  // A deadline has passed: a body below its pace ends its stream alone (the handler learns it
  // was cut short); the connection's own deadlines end the connection.
  void deadline_passed() {
    auto now = Clock::now();
    for (const auto& [id, stream] : streams) {
      if (stream->body_due > now) continue;
      stream->body_due = Clock::time_point::max();
      stream->body_stalled = true;
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
      stream->body_signal.notify();
      kick_writer();
    }
    if (connection_deadline() <= now) close_socket();
  }
  void kick_writer() { write_signal.notify(); }
  void rewatch() { watch_signal.notify(); }
  void close_socket() {
    dead = true;
    enter_stage(connection, Stage::closing);
    boost::system::error_code ignored;
    beast::get_lowest_layer(tls).socket().cancel(ignored);
    beast::get_lowest_layer(tls).socket().close(ignored);
    for (const auto& [id, stream] : streams) stream->body_signal.notify();
    kick_writer();
    rewatch();
  }
  // Once a stop is asked: no new streams; the connection ends when the open ones are answered.
  void check_stop() {
    if (!stopping || goaway_sent || dead) return;
    goaway_sent = true;
    nghttp2_submit_goaway(h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2), NGHTTP2_NO_ERROR, nullptr, 0);
    kick_writer();
  }
  // Body bytes we no longer hold for the peer: it may send that much more.
  void release(Stream& stream, std::size_t bytes) {
    if (bytes == 0) return;
    if (stream.closed) nghttp2_session_consume_connection(h2, bytes);
    else nghttp2_session_consume(h2, stream.id, bytes);
    kick_writer();
  }
  // The handler is done with the piece it was handed last.
  void release_handed(Stream& stream) {
    release(stream, std::exchange(stream.handed_unreleased, 0));
    stream.body_handed.clear();
  }
  // Received body bytes no handler will take. The piece a handler holds stays in memory
  // until it asks again (or lets the request go), only the window counts it no longer.
  void drop_body(Stream& stream) {
    release(stream, stream.body_in.size() + std::exchange(stream.handed_unreleased, 0));
    stream.body_in.clear();
    stream.body_in.shrink_to_fit();
  }
};

Session& session_of(void* user_data) { return *static_cast<Session*>(user_data); }

// The library's allocations, counted as the connection's.
void* counted_malloc(std::size_t size, void* user_data) {
  void* block = std::malloc(size);
  if (block) session_of(user_data).library_bytes += malloc_usable_size(block);
  return block;
}
void counted_free(void* block, void* user_data) {
  if (!block) return;
  session_of(user_data).library_bytes -= malloc_usable_size(block);
  std::free(block);
}
void* counted_calloc(std::size_t count, std::size_t size, void* user_data) {
  void* block = std::calloc(count, size);
  if (block) session_of(user_data).library_bytes += malloc_usable_size(block);
  return block;
}
void* counted_realloc(void* block, std::size_t size, void* user_data) {
  std::size_t before = block ? malloc_usable_size(block) : 0;
  void* moved = std::realloc(block, size);
  if (moved || size == 0) session_of(user_data).library_bytes += (moved ? malloc_usable_size(moved) : 0) - before;
  return moved;
}

std::string_view text_of(const std::uint8_t* bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

int on_begin_headers(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
  Session& session = session_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (!enter_stage(session.connection, Stage::busy)) {
    // Closed to make room while it waited: it serves nothing more.
    session.close_socket();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  session.served = true;
  std::size_t open = std::max(session.streams.size(), session.running_handlers);
  if (open >= (session.signed_in ? max_concurrent_streams : stranger_concurrent_streams) || !session.charge(1)) {
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, session.executor);
  stream->request.remote_address = session.remote_address;
  stream->request.over_https = true;
  session.streams.emplace(stream->id, stream);
  session.update_idle();
  session.rewatch();
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  Session& session = session_of(user_data);
  StreamPtr stream = session.find(frame->hd.stream_id);
  // Trailers are read and let go; a header over the limit is answered once it has ended.
  if (!stream || stream->headers_done || stream->header_too_large) return 0;
  stream->header_bytes += name_length + value_length + header_field_overhead;
  if (stream->header_bytes > header_limit) {
    stream->header_too_large = true;
    stream->request.headers.fields.clear();
    return 0;
  }
  std::string_view field = text_of(name, name_length);
  std::string_view text = text_of(value, value_length);
  Request& request = stream->request;
  if (field == ":method") request.method = std::string(text);
  else if (field == ":path") request.target = std::string(text);
  else if (field == ":authority") {
    if (!request.headers.has("host")) request.headers.set("host", std::string(text));
  } else if (field == "host") request.headers.set("host", std::string(text));
  else if (!field.starts_with(':')) request.headers.add(std::string(field), std::string(text));
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Session& session = session_of(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    session.preface_seen = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  StreamPtr stream = session.find(frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) {
    stream->headers_done = true;
    session.ready.push_back(stream);
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_closed = true;
    stream->body_signal.notify();
  }
  return 0;
}

int on_data_chunk(nghttp2_session* h2, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                  void* user_data) {
  Session& session = session_of(user_data);
  StreamPtr stream = session.find(stream_id);
  if (!stream || stream->body_abandoned) {
    nghttp2_session_consume(h2, stream_id, length);
    return 0;
  }
  stream->body_in.append(reinterpret_cast<const char*>(data), length);
  if (!session.charge(0)) {
    stream->body_over_budget = true;
    stream->body_abandoned = true;
    session.drop_body(*stream);
    session.settle_charge();
  }
  stream->body_signal.notify();
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Session& session = session_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  // Answered before the whole body came: what the peer still sends is dropped for a short
  // while, so it sees the answer instead of a reset, then the stream is reset.
  StreamPtr stream = session.find(frame->hd.stream_id);
  if (stream && !stream->remote_closed) {
    stream->body_abandoned = true;
    session.drop_body(*stream);
    session.kick_writer();
    auto timer = std::make_shared<asio::steady_timer>(session.executor, linger_time);
    timer->async_wait([timer, stream, self = session.shared_from_this()](boost::system::error_code) {
      if (stream->closed || self->dead) return;
      nghttp2_submit_rst_stream(self->h2, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
      self->kick_writer();
    });
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  Session& session = session_of(user_data);
  auto found = session.streams.find(stream_id);
  if (found == session.streams.end()) return 0;
  StreamPtr stream = found->second;
  session.streams.erase(found);
  stream->closed = true;
  session.drop_body(*stream);
  // Done with the answer however it went: its file and anything kept for it go now.
  stream->file.reset();
  stream->response = Response{};
  stream->body_signal.notify();
  session.settle_charge();
  session.update_idle();
  session.check_stop();
  return 0;
}

// Copies the next bytes of an answer's body into a DATA frame.
ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.left));
  std::size_t got = 0;
  if (stream.file.fd >= 0) {
    while (got < want) {
      ssize_t count = ::pread(stream.file.fd, buffer + got, want - got, static_cast<off_t>(stream.offset + got));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank or failed: reset the stream
      got += static_cast<std::size_t>(count);
    }
  } else {
    std::memcpy(buffer, stream.response.body.data() + stream.offset, want);
    got = want;
  }
  stream.offset += got;
  stream.left -= got;
  if (stream.left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(got);
}

// Fields that belong to one HTTP/1.1 connection and may not travel in HTTP/2.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Hands the handler's answer to the session; its body is read out as the peer's window allows.
void submit_answer(Session& session, Stream& stream, Response response) {
  // An upgrade can't happen on a stream: the WebSocket route refuses HTTP/2 itself (its
  // request has can_upgrade unset), so an upgrade answer here is a handler's fault.
  if (response.websocket) response = empty_response(500);
  const bool head_only = stream.request.method == "HEAD";
  if (response.file) {
    stream.file.fd = body_descriptor(*response.file);
    if (stream.file.fd < 0) response = file_open_failure(response);
  }
  std::optional<std::uint64_t> length;
  if (response.file) {
    length = response.file->length;
    stream.offset = response.file->offset;
  } else if (!has_no_body(response.status)) {
    length = response.body.size();
  }
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.headers.fields.size() + 2);
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers.fields) {
    std::string lower = lower_ascii(name);
    if (connection_specific(lower) || lower == "content-length") continue;
    fields.emplace_back(std::move(lower), value);
  }
  if (length) fields.emplace_back("content-length", std::to_string(*length));
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size());
  for (const auto& [name, value] : fields) list.push_back(field(name, value));
  stream.left = head_only || !length ? 0 : *length;
  stream.response = std::move(response);
  stream.answering = true;
  session.rewatch();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  if (nghttp2_submit_response(session.h2, stream.id, list.data(), list.size(), stream.left > 0 ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session.h2, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  session.kick_writer();
}

std::optional<std::uint64_t> declared_length(const Request& request) {
  auto text = request.headers.get("content-length");
  if (!text) return std::nullopt;
  std::string_view digits = trim_blanks(*text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A body the peer ended early (it reset the stream or left), told as HTTP/1.1 tells it.
BodyReadError body_cut_short() {
  return BodyReadError{false, boost::beast::http::make_error_code(boost::beast::http::error::partial_message).message()};
}

// The next piece of the stream's body as it arrives, or none at its end; the route's limit
// counts every byte handed over, and the handler's waits for it keep the body's pace. The piece
// handed last is released when the handler asks again: only then may the peer send that much
// more, so a slow handler holds at most about one window of the body.
asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> next_body_piece(
    Session& session, Stream& stream, std::optional<std::uint64_t> limit) {
  session.release_handed(stream);
  auto refuse = [&](BodyReadError error) {
    stream.body_abandoned = true;
    session.drop_body(stream);
    return std::unexpected(std::move(error));
  };
  if (stream.body_over_budget) co_return refuse(bodies_over_budget());
  // On an extra place past its address's share no stranger's body is read.
  if (session.connection.extra) co_return refuse(address_over_share());
  if (!stream.body_begun) {
    stream.body_begun = true;
    // Kept from the stream's start, and whole by a time its size sets, as on HTTP/1.1.
    stream.pace.emplace(session.limits, stream.began);
    stream.pace->sized(declared_length(stream.request), limit);
    auto waits_to_continue = begin_body_rule(declared_length(stream.request),
                                             stream.request.headers.get("expect").value_or(""), limit);
    if (!waits_to_continue) co_return refuse(std::move(waits_to_continue).error());
    if (*waits_to_continue && !stream.remote_closed && !stream.closed) {
      static const std::string status_name = ":status", go_on = "100";
      nghttp2_nv status = field(status_name, go_on);
      nghttp2_submit_headers(session.h2, NGHTTP2_FLAG_NONE, stream.id, nullptr, &status, 1, nullptr);
      session.kick_writer();
    }
  }
  for (;;) {
    if (!stream.body_in.empty()) {
      if (limit && stream.body_handed_total + stream.body_in.size() > *limit) co_return refuse(body_too_large());
      stream.body_handed_total += stream.body_in.size();
      stream.pace->received(stream.body_in.size());
      stream.body_handed.swap(stream.body_in);
      stream.handed_unreleased = stream.body_handed.size();
      co_return std::string_view(stream.body_handed);
    }
    if (stream.body_over_budget) co_return refuse(bodies_over_budget());
    if (stream.remote_closed) co_return std::nullopt;
    if (stream.closed || stream.body_stalled || session.dead) co_return std::unexpected(body_cut_short());
    stream.body_due = stream.pace->begin_wait();
    session.rewatch();
    co_await stream.body_signal.wait();
    stream.pace->end_wait();
    stream.body_due = Clock::time_point::max();
  }
}

// The body piece by piece, for a route that streams it.
BodyChunkSource body_chunk_source_of(std::shared_ptr<Session> session, StreamPtr stream) {
  return [session, stream](std::optional<std::uint64_t> limit)
             -> asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> {
    co_return co_await next_body_piece(*session, *stream, limit);
  };
}

// The whole body, gathered from the same pieces; while it comes it counts against the budget of
// those it is for and the connection's, or, a stranger's, with the rest of what its connection holds.
BodySource body_source_of(std::shared_ptr<Session> session, StreamPtr stream) {
  return [session, stream](std::optional<std::uint64_t> limit) -> asio::awaitable<std::expected<std::string, BodyReadError>> {
    if (stream->body_begun) co_return std::string();
    session->note_signed_in(stream->request);
    const bool with_connection = stream->request.signed_in_user.empty() && !session->signed_in;
    std::optional<BodyHold> hold;
    if (!with_connection)
      hold.emplace(request_bodies(), session->limits, body_owner(stream->request, session->connection.client),
                   &session->bodies);
    const auto declared = declared_length(stream->request);
    std::string body;
    for (;;) {
      auto piece = co_await next_body_piece(*session, *stream, limit);
      if (!piece) co_return std::unexpected(std::move(piece).error());
      if (!*piece) co_return body;
      grow_body(body, (*piece)->size(), declared);
      body += **piece;
      if (with_connection) stream->gathered = body.capacity();
      if (with_connection ? !session->charge(0) : !hold->cover(body.capacity())) {
        stream->body_abandoned = true;
        session->drop_body(*stream);
        co_return std::unexpected(bodies_over_budget());
      }
    }
  };
}

// One request: the router's answer, submitted unless the stream or connection is gone.
asio::awaitable<void> run_stream(std::shared_ptr<Session> session, StreamPtr stream) {
  Request& request = stream->request;
  if (stream->header_too_large || request.method.empty() || request.target.empty()) {
    if (!stream->closed && !session->dead) submit_answer(*session, *stream, text_response(400, "bad request"));
    co_return;
  }
  set_path_and_query(request, request.target);
  // On an extra place past its address's share, the connection serves signed-in requests only
  // (and is charged to the user of the first), and reads no stranger's body.
  request.charge_to_user = [session](const std::string& user_id) {
    return charge_to_user(*session->server, session->connection, user_id);
  };
  request.body_source = body_source_of(session, stream);
  request.body_chunk_source = body_chunk_source_of(session, stream);
  std::optional<Response> response;
  try {
    response = co_await dispatch(*session->router, session->state, request);
    session->note_signed_in(request);
  } catch (const std::exception& failure) {
    log_connection_failure(failure.what());
  } catch (...) {
    log_connection_failure("unknown failure");
  }
  request.body_source = nullptr;
  request.body_chunk_source = nullptr;
  request.charge_to_user = nullptr;
  if (response && session->connection.extra && !request.signed_in)
    response = text_response(503, std::string(address_over_share_text));
  if (stream->closed || stream->body_stalled || session->dead) co_return;
  if (response) submit_answer(*session, *stream, std::move(*response));
  else {
    nghttp2_submit_rst_stream(session->h2, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    session->kick_writer();
  }
}

void start_ready_streams(const std::shared_ptr<Session>& session) {
  std::vector<StreamPtr> ready;
  ready.swap(session->ready);
  for (StreamPtr& stream : ready) {
    ++session->running_handlers;
    asio::co_spawn(session->executor, run_stream(session, std::move(stream)), [session](std::exception_ptr) {
      --session->running_handlers;
      session->settle_charge();
      session->update_idle();
      session->check_stop();
      session->rewatch();
      session->done_signal.notify();
    });
  }
}

// Sends what the session has queued, a batch at a time, until the session is over.
asio::awaitable<void> write_frames(std::shared_ptr<Session> session) {
  // Grown as answers need, and let go while the writer waits: an idle connection keeps no batch.
  std::string out;
  while (!session->dead) {
    out.clear();
    while (out.size() < write_batch) {
      const std::uint8_t* data = nullptr;
      ssize_t count = nghttp2_session_mem_send(session->h2, &data);
      if (count < 0) {
        session->reader_done = true;
        break;
      }
      if (count == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
    }
    if (!out.empty()) {
      session->write_started = Clock::now();
      session->rewatch();
      auto [error, written] = co_await asio::async_write(session->tls, asio::buffer(out), use_tuple);
      session->write_started.reset();
      session->last_written = Clock::now();
      if (error) break;
      continue;
    }
    if (session->reader_done) break;
    if (!nghttp2_session_want_read(session->h2) && !nghttp2_session_want_write(session->h2)) break;
    std::string().swap(out);
    co_await session->write_signal.wait();
  }
  // Whatever ended the writing ends the connection: the reader stops with the socket.
  session->close_socket();
}

// Drops the connection when it shows no progress by its deadline, and a stream whose body
// falls below its pace.
asio::awaitable<void> watch_deadlines(std::shared_ptr<Session> session) {
  while (!session->dead) {
    co_await watch_deadline(
        session->watch_signal.timer, [&] { return session->deadline(); }, [&] { return session->dead; },
        [&] { session->deadline_passed(); });
  }
}

asio::awaitable<void> read_frames(std::shared_ptr<Session> session) {
  std::array<std::uint8_t, 16 * 1024> buffer;
  while (!session->dead && !session->reader_done) {
    auto [error, count] = co_await session->tls.async_read_some(asio::buffer(buffer), use_tuple);
    if (error) {
      session->dead = true;
      break;
    }
    session->last_read = Clock::now();
    ssize_t used = nghttp2_session_mem_recv(session->h2, buffer.data(), count);
    start_ready_streams(session);
    session->check_stop();
    session->kick_writer();
    // A protocol error: nghttp2 has queued its GOAWAY, which the writer sends before closing.
    if (used < 0) break;
  }
  session->reader_done = true;
  session->kick_writer();
}

}  // namespace

bool agreed_on_http2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

asio::awaitable<void> serve_http2(TlsStream& stream, Connection& connection, std::shared_ptr<HttpServer> server,
                                  std::shared_ptr<const Router> router, std::shared_ptr<AppState> state,
                                  std::string remote_address) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(stream, connection, std::move(server), std::move(router), std::move(state),
                                           std::move(remote_address), executor);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  int made = nghttp2_option_new(&options);
  if (made == 0) {
    // Window updates follow what handlers take, so unread bodies can't pile up.
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_mem memory{session.get(), counted_malloc, counted_free, counted_calloc, counted_realloc};
    made = nghttp2_session_server_new3(&session->h2, callbacks, session.get(), options, &memory);
    nghttp2_option_del(options);
  }
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, stranger_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stranger_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(header_limit)},
  };
  nghttp2_submit_settings(session->h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session->h2, NGHTTP2_FLAG_NONE, 0, stranger_window);
  session->library_baseline = session->library_bytes;
  beast::get_lowest_layer(stream).expires_never();
  connection.idle = true;

  asio::co_spawn(executor, write_frames(session), [session](std::exception_ptr) {
    session->writer_running = false;
    session->done_signal.notify();
  });
  asio::co_spawn(executor, watch_deadlines(session), [session](std::exception_ptr) {
    session->watchdog_running = false;
    session->done_signal.notify();
  });
  co_await read_frames(session);
  // Handlers still running finish first: they hold the request and the stream.
  while (session->writer_running || session->running_handlers > 0 || session->watchdog_running) {
    if (!session->writer_running && !session->dead) session->close_socket();
    session->rewatch();
    co_await session->done_signal.wait();
  }
  for (auto& [id, open] : session->streams) {
    open->closed = true;
    open->response = Response{};
    open->file.reset();
  }
  session->streams.clear();
  give_back_memory(executor);
}

}  // namespace kestu::server::http
