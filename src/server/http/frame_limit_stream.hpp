#pragma once
// Inside the HTTP layer only: the byte stream under the live table's WebSocket. It passes
// reads and writes straight through and follows the client's frame headers on the way in;
// a read that completes a header announcing more than the frame limit fails, which ends the
// connection. Beast itself limits only whole messages. Each write may be bounded by a
// deadline: the client must take some of its bytes within the stall limit.
//
// A write that does not wait (Beast's `write`) only holds its bytes here; they leave ahead of
// the next write that waits, whoever makes it: the session's next message, or Beast's own pong
// or close. A group of messages so costs one write to the socket rather than one each. Held
// bytes join a write only where it begins, and a write ends only once the socket has taken all
// of it: bytes held while Beast's pong or close reply is on its way wait for the next write
// rather than land inside that frame, however the socket cuts the writes.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/http/deadline.hpp"
#include "server/http/frame_watch.hpp"

namespace kestu::server::http {

template <class NextLayer>
struct FrameLimitStream {
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  NextLayer next;
  FrameWatch watch;
  // When set, a write that takes no byte within `write_stall` lets the deadline end the connection.
  Deadline* write_deadline = nullptr;
  std::chrono::steady_clock::duration write_stall{};
  // Bytes written without waiting, still here; and those the write under way has taken, which
  // stay put until it ends. Writes are one at a time (Beast sees to it), so only `held` grows
  // while one is under way.
  std::string held;
  std::string leaving;
  static constexpr std::size_t kept_write_room = 16 * 1024;

  explicit FrameLimitStream(NextLayer&& stream) : next(std::move(stream)) {}

  executor_type get_executor() noexcept { return next.get_executor(); }
  NextLayer& next_layer() noexcept { return next; }
  const NextLayer& next_layer() const noexcept { return next; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadSome<MutableBuffers>{*this, buffers, false}, token, next);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        WriteSome<ConstBuffers>{*this, boost::beast::buffers_suffix<ConstBuffers>(buffers), false}, token, next);
  }

  // Holds the bytes for the next write that waits; never fails.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& error) {
    error = {};
    std::size_t count = 0;
    for (auto piece = boost::asio::buffer_sequence_begin(buffers); piece != boost::asio::buffer_sequence_end(buffers);
         ++piece) {
      boost::asio::const_buffer bytes = *piece;
      held.append(static_cast<const char*>(bytes.data()), bytes.size());
      count += bytes.size();
    }
    return count;
  }
  // Beast lets a stream write without waiting only if it could read so too, and offers the
  // throwing forms: declared for that test alone, never called, so never defined.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& error);
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers);
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers);

 private:
  // Whether the first `count` bytes of `buffers` keep every frame within the limit.
  template <class MutableBuffers>
  bool watch_received(const MutableBuffers& buffers, std::size_t count) {
    std::size_t left = count;
    for (auto piece = boost::asio::buffer_sequence_begin(buffers);
         left > 0 && piece != boost::asio::buffer_sequence_end(buffers); ++piece) {
      boost::asio::const_buffer bytes = *piece;
      std::size_t taken = bytes.size() < left ? bytes.size() : left;
      if (!watch_frames(watch, {static_cast<const unsigned char*>(bytes.data()), taken})) return false;
      left -= taken;
    }
    return true;
  }

  template <class MutableBuffers>
  struct ReadSome {
    FrameLimitStream& stream;
    MutableBuffers buffers;
    bool started;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code error = {}, std::size_t count = 0) {
      if (!started) {
        started = true;
        stream.next.async_read_some(buffers, std::move(self));
        return;
      }
      if (!error && !stream.watch_received(buffers, count)) error = boost::beast::websocket::error::message_too_big;
      self.complete(error, count);
    }
  };

  // Each write to the socket that completes took bytes, so the deadline bounds the time without
  // progress, not the write's whole time. The bytes held before it go first, in the same write.
  template <class ConstBuffers>
  struct WriteSome {
    FrameLimitStream& stream;
    boost::beast::buffers_suffix<ConstBuffers> rest;  // of its own bytes, those not yet taken
    bool started;
    std::size_t leaving_left = 0;  // of `stream.leaving`, its last bytes
    std::size_t own_taken = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code error = {}, std::size_t count = 0) {
      if (!started) {
        started = true;
        stream.leaving.swap(stream.held);
        leaving_left = stream.leaving.size();
        write(self);
        return;
      }
      if (stream.write_deadline) stream.write_deadline->none();
      if (!error) {
        const std::size_t taken = std::min(count, leaving_left);
        leaving_left -= taken;
        rest.consume(count - taken);
        own_taken += count - taken;
        if (leaving_left > 0 || boost::beast::buffer_bytes(rest) > 0) {
          write(self);
          return;
        }
      }
      // A large group's room is given back: it is memory no outbox counts.
      if (stream.leaving.capacity() > kept_write_room) std::string().swap(stream.leaving);
      else stream.leaving.clear();
      self.complete(error, own_taken);
    }

    template <class Self>
    void write(Self& self) {
      if (stream.write_deadline) stream.write_deadline->within(stream.write_stall);
      const char* left = stream.leaving.data() + stream.leaving.size() - leaving_left;
      stream.next.async_write_some(boost::beast::buffers_cat(boost::asio::const_buffer(left, leaving_left), rest),
                                   std::move(self));
    }
  };
};

// The WebSocket's closing handshake ends with the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, FrameLimitStream<NextLayer>& stream, boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next, error);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<NextLayer>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next, std::forward<Handler>(handler));
}

// Over TLS: the TLS closing handshake, then the connection below; the first failure is the
// result. This is what Beast's own teardown of its TLS stream does, done here because clang 16
// cannot compile that one: Beast 1.81 declares it as a friend of the stream and defines it
// apart, clang takes the two for different functions, so a call is ambiguous and the
// definition is not let into the stream.
template <class Inner>
struct TlsTeardown {
  boost::beast::ssl_stream<Inner>& tls;
  boost::beast::role_type role;
  enum class Step { start, shut_down, torn_down } step = Step::start;
  boost::beast::error_code shutdown_error{};

  template <class Self>
  void operator()(Self& self, boost::beast::error_code error = {}) {
    switch (step) {
      case Step::start:
        step = Step::shut_down;
        self.reset_cancellation_state(boost::asio::enable_total_cancellation());
        tls.async_shutdown(std::move(self));
        return;
      case Step::shut_down: {
        step = Step::torn_down;
        shutdown_error = error;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, tls.next_layer(), std::move(self));
        return;
      }
      case Step::torn_down:
        self.complete(shutdown_error ? shutdown_error : error);
        return;
    }
  }
};

template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<boost::beast::ssl_stream<Inner>>& stream,
                    Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TlsTeardown<Inner>{stream.next, role}, handler,
                                                                      stream.next);
}

}  // namespace kestu::server::http
