#pragma once
// The whole server's router on a loopback port over the accounts fixture's application state,
// and a plain HTTP/1.1 client, for tests that go over real sockets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/server.hpp"
#include "server/startup/routes.hpp"

namespace kestu::server::testing {

struct LoopbackFixture : AccountsFixture {
  boost::asio::io_context runtime;
  std::shared_ptr<http::HttpServer> server;
  std::vector<std::thread> serving;
  std::uint16_t port = 0;

  // Serves the whole router on `threads` runtime threads, with the web client from `web_root`
  // when one is given; the serving stops in TearDown.
  void start_serving(std::optional<std::filesystem::path> web_root = std::nullopt, int threads = 1) {
    server = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    auto router = std::make_shared<const http::Router>(build_router(state, web_root, std::nullopt));
    boost::asio::co_spawn(runtime, http::serve(server, router, state), boost::asio::detached);
    port = http::bound_port(*server);
    for (int i = 0; i < threads; ++i) serving.emplace_back([this] { runtime.run(); });
  }

  void TearDown() override {
    if (server) http::request_stop(*server);
    for (auto& thread : serving) thread.join();
    AccountsFixture::TearDown();
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

// The text of one request that closes its connection after the answer.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view cookie,
                                std::optional<std::string_view> json_body = std::nullopt,
                                const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n", method, target);
  if (!cookie.empty()) request += fmt::format("cookie: {}\r\n", cookie);
  for (const auto& [name, value] : extra_headers) request += fmt::format("{}: {}\r\n", name, value);
  if (json_body) request += fmt::format("content-type: application/json\r\ncontent-length: {}\r\n", json_body->size());
  else if (method != "GET") request += "content-length: 0\r\n";
  request += "\r\n";
  if (json_body) request += *json_body;
  return request;
}

// Sends `request` over a fresh loopback connection and reads the answer: all of it, or with
// `abandon` only its first bytes, dropping the connection with the rest unread (the server's
// next write then meets a reset connection).
inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool abandon = false) {
  boost::asio::io_context client;
  boost::asio::ip::tcp::socket socket(client);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string raw;
  boost::system::error_code ended;
  if (abandon)
    boost::asio::read(socket, boost::asio::dynamic_buffer(raw), boost::asio::transfer_at_least(13), ended);
  else
    boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ended);
  return raw;
}

// One HTTP/1.1 request over a fresh loopback connection, with the cookie header when one is
// given and a JSON body when one is given.
inline Answer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view cookie, std::optional<std::string_view> json_body = std::nullopt) {
  const std::string raw = raw_exchange(port, request_text(method, target, cookie, json_body));
  Answer answer;
  if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
  if (auto split = raw.find("\r\n\r\n"); split != std::string::npos) answer.body = raw.substr(split + 4);
  return answer;
}

// An answer with its header block, for tests that look at headers.
struct FullAnswer {
  int status = 0;
  std::string head;  // the status line and header fields, as received
  std::string body;

  // The first value of the header field `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    const std::string wanted = lower(std::string(name)) + ":";
    for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
      start += 2;
      auto end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (lower(line.substr(0, wanted.size())) == wanted) {
        std::string value = line.substr(wanted.size());
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      start = end;
    }
    return std::nullopt;
  }
};

// A download the client gives up on: sends the request, reads the answer's first bytes and
// drops the connection unread. Returns the answer's status.
inline int abandon_download(std::uint16_t port, std::string_view method, std::string_view target,
                            std::string_view cookie, std::optional<std::string_view> json_body = std::nullopt) {
  const std::string raw = raw_exchange(port, request_text(method, target, cookie, json_body), true);
  return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

// Whether `holds` turns false within `limit`: what the server releases after its last write
// may go a moment after the client has read everything.
template <class Check>
bool turns_false(Check holds, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// http_request with extra header fields, giving the header block too.
inline FullAnswer http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                std::string_view cookie, std::optional<std::string_view> json_body = std::nullopt,
                                const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
  const std::string raw = raw_exchange(port, request_text(method, target, cookie, json_body, extra_headers));
  FullAnswer answer;
  if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
  if (auto split = raw.find("\r\n\r\n"); split != std::string::npos) {
    answer.head = raw.substr(0, split);
    answer.body = raw.substr(split + 4);
  }
  return answer;
}

}  // namespace kestu::server::testing
