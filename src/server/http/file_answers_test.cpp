// File answers over a real plain-HTTP connection: the header and the file's bytes arrive
// whole and in order, for an empty file too, and the connection goes on to its next request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/http/static_files.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves two scratch files from a server on its own thread and sends the requests one after
// another over a single socket, checking status, length, body and keep-alive each time. Since the
// socket is never reopened, stray or missing bytes in one answer upset the reading of the next.
TEST(FileAnswers, ArriveWholeOverOneKeptConnection) {
  test_support::ScratchFolder scratch{"file-answers"};
  std::string large(1'000'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a block shifted by a power of two does not
  // compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // request can read them.
  std::ofstream(scratch.path / "large.bin", std::ios::binary) << large;
  std::ofstream(scratch.path / "empty.bin", std::ios::binary);

  asio::io_context runtime(1);
  Router router;
  auto answer_file = [&](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    // Cuts off the 7 characters of the prefix: "/files/large.bin" leaves "large.bin".
    co_return file_response(request, scratch.path, scratch.path / request.path.substr(std::string_view("/files/").size()),
                            "application/octet-stream")
        .value();
  };
  add_route(router, "/files/{name}", "GET", answer_file);
  add_route(router, "/files/{name}", "HEAD", answer_file);
  // Port 0 lets the system pick a free one; the client asks for it through bound_port.
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(std::move(router)), nullptr),
                 [](std::exception_ptr) {});
  // Started after co_spawn, so run() finds work waiting instead of returning at once.
  std::thread runtime_thread([&] { runtime.run(); });

  struct Case {
    std::string method, path, range;
    unsigned status;
    std::string body;
    std::string content_length;
  };
  // Ranges include both ends, so 999000-999999 is 1000 bytes, and "bytes=-1" is the last byte
  // alone, at offset 999,999. HEAD announces the full length with no body.
  const std::vector<Case> cases{
      {"GET", "/files/empty.bin", "", 200, "", "0"},
      {"GET", "/files/large.bin", "", 200, large, "1000000"},
      {"GET", "/files/empty.bin", "", 200, "", "0"},
      {"GET", "/files/large.bin", "bytes=999000-999999", 206, large.substr(999'000), "1000"},
      {"HEAD", "/files/large.bin", "", 200, "", "1000000"},
      {"GET", "/files/large.bin", "bytes=-1", 206, large.substr(999'999), "1"},
  };

  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), bound_port(*server)});
  // The exchange runs apart so that an answer that never comes fails the test instead of
  // hanging it.
  auto exchange = std::async(std::launch::async, [&] {
    // Shared by all the answers, since a read may take in bytes beyond the answer it completes.
    beast::flat_buffer buffer;
    for (const auto& c : cases) {
      beast::http::request<beast::http::empty_body> ask(beast::http::string_to_verb(c.method), c.path, 11);
      ask.set(beast::http::field::host, "localhost");
      if (!c.range.empty()) ask.set(beast::http::field::range, c.range);
      beast::http::write(socket, ask);
      beast::http::response_parser<beast::http::string_body> answer;
      answer.body_limit(2'000'000);
      // A HEAD answer announces 1,000,000 bytes that never follow; without this the read would
      // wait for them.
      if (c.method == "HEAD") answer.skip(true);
      beast::http::read(socket, buffer, answer);
      std::string label = c.method + " " + c.path + " " + c.range;
      EXPECT_EQ(answer.get().result_int(), c.status) << label;
      EXPECT_EQ(answer.get()[beast::http::field::content_length], c.content_length) << label;
      EXPECT_TRUE(answer.get().body() == c.body) << label;
      EXPECT_TRUE(answer.get().keep_alive()) << label;
    }
  });
  bool finished = exchange.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "an answer did not arrive";
  if (!finished) {
    boost::system::error_code ignored;
    // Ends the read blocked in the other thread, so that get() below can return.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  exchange.get();

  request_stop(*server);
  socket.close();
  // Makes run() return even with work still pending, which the join needs.
  runtime.stop();
  runtime_thread.join();
}

}  // namespace
}  // namespace kestu::server::http
