// Streamed request bodies over a real loopback socket: the handler gets pieces while the
// client is still sending, the route's limit stops the body as bytes arrive, and a broken
// connection reaches the handler as a failure with its reason. The same over HTTP/2 with curl
// on a TLS listener (certificates made by openssl at test time).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/http/tls_credentials.hpp"
#include "testing/shell.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t small_limit = 1000;

struct StreamedBodies : ::testing::Test {
  asio::io_context runtime;
  std::shared_ptr<HttpServer> server, secure;
  std::thread serving;
  std::uint16_t port = 0;
  std::filesystem::path folder;

  // What the handler saw.
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> received{0};
  std::mutex failure_mutex;
  std::optional<BodyReadError> failure;
  std::atomic<bool> finished{false};

  void SetUp() override {
    Handler count_body = [this](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
      for (;;) {
        auto piece = co_await read_body_chunk(request);
        if (!piece) {
          {
            std::lock_guard lock(failure_mutex);
            failure = piece.error();
          }
          finished = true;
          co_return std::unexpected(body_read_refusal(piece.error()));
        }
        if (!*piece) break;
        ++pieces;
        received += (*piece)->size();
      }
      finished = true;
      co_return text_response(200, std::to_string(received.load()));
    };
    Router router;
    add_route(router, "/open", "POST", count_body);
    set_body_delivery(router, "/open", BodyDelivery::streamed);
    set_body_limit(router, "/open", BodyLimit::none());
    add_route(router, "/limited", "POST", count_body);
    set_body_delivery(router, "/limited", BodyDelivery::streamed);
    set_body_limit(router, "/limited", BodyLimit::of(small_limit));
    add_route(router, "/whole", "POST", count_body);

    folder = std::filesystem::temp_directory_path() / fmt::format("kestu-body-stream-{}", ::getpid());
    std::filesystem::create_directories(folder);
    test_support::run_shell(fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null",
        folder.string()));
    auto routes = std::make_shared<const Router>(std::move(router));
    server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    port = bound_port(*server);
    asio::co_spawn(runtime, serve(server, routes, nullptr), asio::detached);
    secure = bind_https_server(runtime.get_executor(), "127.0.0.1", 0,
                               load_tls_files(folder / "cert.pem", folder / "key.pem").value()).value();
    asio::co_spawn(runtime, serve(secure, routes, nullptr), asio::detached);
    serving = std::thread([this] { runtime.run(); });
  }

  void TearDown() override {
    request_stop(*server);
    request_stop(*secure);
    serving.join();
    std::filesystem::remove_all(folder);
  }

  // curl over HTTP/2 posting to `path` with `arguments` (-T for the body): answer body, then
  // "|status|version".
  std::string curl_http2(std::string_view path, std::string_view arguments) {
    return test_support::run_shell(curl_command(path, arguments)).output;
  }
  std::string curl_command(std::string_view path, std::string_view arguments) {
    return fmt::format("curl -s --http2 --cacert '{}' -X POST {} -w '|%{{http_code}}|%{{http_version}}' https://localhost:{}{}",
                       (folder / "cert.pem").string(), arguments, bound_port(*secure), path);
  }
  // curl over HTTP/2 sending what is written to its standard input as the body, with no length.
  struct PipedUpload {
    std::FILE* pipe = nullptr;
    std::filesystem::path answer;
    void send(const std::string& bytes) {
      std::fwrite(bytes.data(), 1, bytes.size(), pipe);
      std::fflush(pipe);
    }
    std::string finish() {
      ::pclose(std::exchange(pipe, nullptr));
      std::ifstream in(answer, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~PipedUpload() {
      if (pipe) ::pclose(pipe);
    }
  };
  // `launcher` runs before curl (for example `timeout`).
  PipedUpload piped_upload(std::string_view path, std::string_view launcher = "") {
    PipedUpload upload;
    upload.answer = folder / "answer";
    upload.pipe = ::popen((fmt::format("{} ", launcher) + curl_command(path, "-T -") + " > '" + upload.answer.string() + "'").c_str(), "w");
    return upload;
  }

  asio::ip::tcp::socket connect(asio::io_context& client) {
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  static std::string answer_of(asio::ip::tcp::socket& socket) {
    std::string raw;
    boost::system::error_code ended;
    asio::read(socket, asio::dynamic_buffer(raw), ended);
    return raw;
  }

  template <class Check>
  static bool within(Check holds, std::chrono::milliseconds limit = 5s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !holds(); std::this_thread::sleep_for(2ms))
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }
};

TEST_F(StreamedBodies, PiecesReachTheHandlerWhileTheClientIsStillSending) {
  asio::io_context client;
  auto socket = connect(client);
  const std::string half(300'000, 'x');
  asio::write(socket, asio::buffer(fmt::format(
                          "POST /open HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: {}\r\n\r\n",
                          half.size() * 2)));
  asio::write(socket, asio::buffer(half));
  // The first half is in the handler's hands before the second is sent.
  ASSERT_TRUE(within([&] { return received.load() == half.size(); }));
  EXPECT_FALSE(finished.load());
  asio::write(socket, asio::buffer(half));
  const std::string raw = answer_of(socket);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n600000")) << raw;
  // Pieces are a read's worth each, never the whole body at once.
  EXPECT_GT(pieces.load(), 2u);
}

TEST_F(StreamedBodies, TheLimitHoldsAsBytesArrive) {
  struct Case {
    std::string name;
    std::string head;  // after the request line and host
    std::string body;
  };
  const std::string chunk(600, 'y');
  const Case cases[] = {
      // Chunked: no length to refuse by, so the limit ends the body once it is passed.
      {"chunked", "transfer-encoding: chunked\r\n",
       fmt::format("258\r\n{}\r\n258\r\n{}\r\n0\r\n\r\n", chunk, chunk)},
      // A declared length over the limit is refused before a byte is read.
      {"declared", "content-length: 1200\r\n", chunk + chunk},
  };
  for (const Case& c : cases) {
    received = 0;
    asio::io_context client;
    auto socket = connect(client);
    asio::write(socket, asio::buffer("POST /limited HTTP/1.1\r\nhost: a\r\n" + c.head + "\r\n" + c.body));
    const std::string raw = answer_of(socket);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << c.name << raw;
    EXPECT_TRUE(raw.ends_with("Failed to buffer the request body: length limit exceeded")) << c.name << raw;
    EXPECT_LE(received.load(), small_limit) << c.name;
  }
  // Within the limit the body comes through.
  asio::io_context client;
  auto socket = connect(client);
  asio::write(socket, asio::buffer("POST /limited HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: 1000\r\n\r\n" +
                                   std::string(1000, 'z')));
  EXPECT_TRUE(answer_of(socket).ends_with("\r\n\r\n1000"));
}

TEST_F(StreamedBodies, ABrokenConnectionReachesTheHandlerAsAFailure) {
  {
    asio::io_context client;
    auto socket = connect(client);
    asio::write(socket, asio::buffer("POST /open HTTP/1.1\r\nhost: a\r\ncontent-length: 100000\r\n\r\n" +
                                     std::string(5000, 'x')));
    ASSERT_TRUE(within([&] { return received.load() == 5000; }));
  }  // the client leaves with most of the body unsent
  ASSERT_TRUE(within([&] { return finished.load(); }));
  std::lock_guard lock(failure_mutex);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->too_large);
  EXPECT_EQ(failure->reason, "partial message");
}

TEST_F(StreamedBodies, OnlyARouteThatDeclaresItGetsPieces) {
  asio::io_context client;
  auto socket = connect(client);
  asio::write(socket, asio::buffer("POST /whole HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: 3\r\n\r\nabc"));
  const std::string raw = answer_of(socket);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_TRUE(raw.ends_with("this route takes its body whole")) << raw;
}

TEST_F(StreamedBodies, OverHttp2PiecesReachTheHandlerWhileTheClientIsStillSending) {
  // curl reads its input 64 KiB at a time: whole reads, so nothing waits in curl.
  const std::string half(8 * 65536, 'x');
  PipedUpload upload = piped_upload("/open");
  upload.send(half);
  // Most of the first half is in the handler's hands before the second is sent, in pieces.
  ASSERT_TRUE(within([&] { return received.load() >= half.size() / 2; }));
  EXPECT_FALSE(finished.load());
  upload.send(half);
  EXPECT_EQ(upload.finish(), fmt::format("{}|200|2", half.size() * 2));
  EXPECT_GT(pieces.load(), 2u);
}

TEST_F(StreamedBodies, OverHttp2TheLimitHoldsAsBytesArrive) {
  const std::filesystem::path body = folder / "body";
  std::ofstream(body, std::ios::binary) << std::string(5000, 'y');
  struct Case {
    std::string name;
    std::string arguments;
  };
  const Case cases[] = {
      // From standard input curl knows no length: the limit ends the body once it is passed.
      {"no length", fmt::format("-T - < '{}'", body.string())},
      // A declared length over the limit is refused before a byte is handed over.
      {"declared", fmt::format("-T '{}'", body.string())},
  };
  for (const Case& c : cases) {
    received = 0;
    EXPECT_EQ(curl_http2("/limited", c.arguments), "Failed to buffer the request body: length limit exceeded|413|2") << c.name;
    EXPECT_LE(received.load(), small_limit) << c.name;
  }
  std::ofstream(body, std::ios::binary) << std::string(1000, 'z');
  received = 0;
  EXPECT_EQ(curl_http2("/limited", fmt::format("-T '{}'", body.string())), "1000|200|2");
  received = 0;
  EXPECT_EQ(curl_http2("/limited", fmt::format("-T - < '{}'", body.string())), "1000|200|2");
}

TEST_F(StreamedBodies, OverHttp2AClientThatGivesUpReachesTheHandlerAsHttp11Tells) {
  // curl is killed after three seconds with most of the body unsent (its own time limit may end
  // the body cleanly instead).
  PipedUpload upload = piped_upload("/open", "timeout -s KILL 3");
  upload.send(std::string(65536, 'x'));
  // curl may hold back the tail of what it read, waiting for more.
  ASSERT_TRUE(within([&] { return received.load() > 0; }));
  ASSERT_TRUE(within([&] { return finished.load(); }));
  EXPECT_LE(received.load(), 65536u);
  std::lock_guard lock(failure_mutex);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->too_large);
  EXPECT_EQ(failure->reason, "partial message");
}

}  // namespace
}  // namespace kestu::server::http
