#pragma once
// A loopback HTTP server for tests of outbound requests, its answers written raw by the test.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kestu::test_support {

using tcp = boost::asio::ip::tcp;

// A loopback HTTP server whose answers are written raw by the test, one connection at a time:
// `answer` gets the request's path and writes whatever it likes to the socket.
struct ScriptedServer {
  using Answer = std::function<void(const std::string& path, tcp::socket& socket)>;
  boost::asio::io_context context;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};
  Answer answer;
  std::thread serving;

  explicit ScriptedServer(Answer answer_with, std::string_view address = "127.0.0.1")
      : acceptor(context, tcp::endpoint(boost::asio::ip::make_address(address), 0)), answer(std::move(answer_with)) {
    serving = std::thread([this] {
      while (!stopping) {
        tcp::socket socket(context);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (error || stopping) return;
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n", error);
        if (error) continue;
        std::string text(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
        std::size_t start = text.find(' ') + 1;
        ++requests;
        answer(text.substr(start, text.find(' ', start) - start), socket);
        socket.shutdown(tcp::socket::shutdown_both, error);
      }
    });
  }
  ~ScriptedServer() {
    stopping = true;
    boost::system::error_code error;
    tcp::socket poke(context);
    poke.connect(acceptor.local_endpoint(), error);
    serving.join();
  }
  std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor.local_endpoint().port(), path);
  }
};

inline void send(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ignored;
  boost::asio::write(socket, boost::asio::buffer(bytes), ignored);
}

inline void send_ok(tcp::socket& socket, std::string_view body) {
  send(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
  send(socket, body);
}

}  // namespace kestu::test_support
