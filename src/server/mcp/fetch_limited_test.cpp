/*
 * Checks the downloads against scripted servers on this computer, comparing bodies, failure texts
 * and parsed origins. Where a server is needed, its callback gets the request path and the socket
 * and writes the raw answer, so that wrong lengths, redirects and stalls can be produced exactly.
 * These servers have private addresses, so the fetch helper allows such addresses by default, and
 * the tests of the refusal hand in a stricter policy. The servers' request counts then show
 * whether a refused download got through to them.
 */
#include "server/mcp/fetch_limited.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/interfaces.hpp"
#include "testing/scripted_server.hpp"

namespace kestu::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using test_support::ScriptedServer;
using test_support::send;
using test_support::send_ok;

// The scripted servers listen on this computer, so the default FetchPolicy would refuse them.
const FetchPolicy private_allowed{.allow_private_addresses = true};

// Leaving the policy out allows private addresses, while passing {} makes a default FetchPolicy,
// which refuses them. The refusal tests rely on that difference.
std::expected<std::string, std::string> fetch(const std::string& url, FetchPolicy policy = private_allowed) {
  return fetch_limited_blocking(url, policy);
}

TEST(FetchLimited, OnlyHttpAndHttpsAddressesAreTried) {
  for (const char* url : {"HTTP://example.org/", "ftp://example.org/x", "example.org/x", "", "file:///etc/passwd"})
    EXPECT_EQ(fetch(url).error(), fetch_scheme_text) << url;
}

TEST(FetchLimited, PrivateAddressesAreRefusedUnlessAllowed) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "hello"); });
  const std::string refused = fmt::format("{}{}", fetch_failed_prefix, fetch_local_address_text);
  EXPECT_EQ(fetch(server.url(), {}).error(), refused);
  // A name that resolves to this computer is judged by the address the connection opens.
  const std::string by_name = fmt::format("http://localhost:{}/", server.acceptor.local_endpoint().port());
  EXPECT_EQ(fetch(by_name, {}).error(), refused);
  // Zero shows that both downloads were refused before the server had a request to answer, not
  // that an answer was thrown away.
  EXPECT_EQ(server.requests, 0);
  EXPECT_EQ(fetch(by_name).value(), "hello");
  EXPECT_EQ(fetch(server.url()).value(), "hello");
  // The trusted origin is let through; any other port of the same host is not.
  FetchPolicy trusted{.trusted_origin = origin_of(server.url())};
  // The path is no part of an origin, so /x falls under the same trust as the server's root.
  EXPECT_EQ(fetch(server.url("/x"), trusted).value(), "hello");
  FetchPolicy other{.trusted_origin = "http://127.0.0.1:1"};
  EXPECT_EQ(fetch(server.url(), other).error(), refused);
}

// A server of this computer listening on every address answers on all of the computer's own
// addresses, public-range ones included: none of them is reached unless allowed.
TEST(FetchLimited, ThisComputersOwnAddressesAreRefusedUnlessAllowed) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "hello"); }, "0.0.0.0");
  const auto port = server.acceptor.local_endpoint().port();
  const std::string refused = fmt::format("{}{}", fetch_failed_prefix, fetch_local_address_text);
  std::vector<std::string> urls;
  for (const platform::InterfaceAddress& mine : platform::own_interface_addresses())
    if (!mine.is_v6)
      urls.push_back(fmt::format("http://{}.{}.{}.{}:{}/", mine.bytes[0], mine.bytes[1], mine.bytes[2], mine.bytes[3], port));
  ASSERT_FALSE(urls.empty());  // loopback at least
  for (const std::string& url : urls) EXPECT_EQ(fetch(url, {}).error(), refused) << url;
  // Has to be checked before the next loop, whose allowed downloads do reach the server.
  EXPECT_EQ(server.requests, 0);
  // The same addresses answer once allowed, so the refusals above came from the policy and not
  // from an address that can't be reached.
  for (const std::string& url : urls) EXPECT_EQ(fetch(url).value(), "hello") << url;
}

TEST(FetchLimited, ARedirectCannotReachAPrivateAddress) {
  // Trusted origin redirecting elsewhere on this computer: the second hop is checked again.
  ScriptedServer target([](const std::string&, tcp::socket& socket) { send_ok(socket, "secret"); });
  ScriptedServer hop([&](const std::string&, tcp::socket& socket) {
    send(socket, fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", target.url()));
  });
  // Only the first server's origin is trusted. The target has a port of its own, so its origin
  // differs and the trust does not carry over.
  FetchPolicy trusted{.trusted_origin = origin_of(hop.url())};
  EXPECT_EQ(fetch(hop.url(), trusted).error(), fmt::format("{}{}", fetch_failed_prefix, fetch_local_address_text));
  EXPECT_EQ(target.requests, 0);
}

TEST(FetchLimited, SizeLimitCountsTheBytesReceived) {
  // 64 * 1024 * 1024 = 67108864 bytes, the largest body that passes; one byte more fails.
  const std::string exact(fetch_size_limit, 'a');
  ScriptedServer server([&](const std::string& path, tcp::socket& socket) {
    if (path == "/exact") send_ok(socket, exact);
    if (path == "/over") {
      send_ok(socket, exact + "b");
    }
    if (path == "/chunked-over") {
      // No length at all: only the counting stops it.
      send(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      // With no length given, the body ends when the connection closes. The limit is reached here
      // and passed by the two bytes that follow.
      send(socket, exact);
      send(socket, "bb");
    }
    if (path == "/declares-less") {
      // Eight bytes are sent but three declared, so the body is "abc" and the rest is left out.
      send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcdefgh");
    }
    if (path == "/declares-more") {
      // Declares 100 MiB, which is over the limit, but sends three bytes and closes.
      send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\nabc");
    }
  });
  auto whole = fetch(server.url("/exact"));
  // ASSERT, because the next line reads the body, which is there only on success.
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), fetch_size_limit);
  EXPECT_EQ(fetch(server.url("/over")).error(), "it's larger than 64 MB");
  EXPECT_EQ(fetch(server.url("/chunked-over")).error(), "it's larger than 64 MB");
  // The declared length never decides the size check: a short declaration only delimits the
  // body, and a huge one is not refused up front (the truncated body is a reading failure).
  EXPECT_EQ(fetch(server.url("/declares-less")).value(), "abc");
  auto truncated = fetch(server.url("/declares-more"));
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error(), "it's larger than 64 MB");
  // The prefix belongs to failures before the body starts; one in the middle of the body comes
  // without it.
  EXPECT_FALSE(truncated.error().starts_with(fetch_failed_prefix)) << truncated.error();
}

TEST(FetchLimited, StatusAndRedirects) {
  ScriptedServer server([](const std::string& path, tcp::socket& socket) {
    if (path == "/missing") {
      send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
      return;
    }
    if (path == "/odd") {
      // No reason phrase is sent, and the failure text fills in "Unknown Status".
      send(socket, "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (path == "/ftp") {
      send(socket, "HTTP/1.1 301 Moved Permanently\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // "/hops/N" redirects N more times (relative Location), then answers.
    int left = std::stoi(path.substr(6));
    // The number follows the six characters of "/hops/". So /hops/2 leads to /hops/1 and then
    // /hops/0, which answers after two redirects.
    if (left == 0) send_ok(socket, "arrived");
    else send(socket, fmt::format("HTTP/1.1 302 Found\r\nLocation: /hops/{}\r\nContent-Length: 0\r\n\r\n", left - 1));
  });
  EXPECT_EQ(fetch(server.url("/missing")).error(), "couldn't fetch it: 404 Not Found");
  EXPECT_EQ(fetch(server.url("/odd")).error(), "couldn't fetch it: 599 Unknown Status");
  // Ten redirects are still followed and the eleventh fails, which matches fetch_redirect_limit.
  EXPECT_EQ(fetch(server.url("/hops/10")).value(), "arrived");
  EXPECT_EQ(fetch(server.url("/hops/11")).error(), "couldn't fetch it: Maximum (10) redirects followed");
  EXPECT_EQ(fetch(server.url("/ftp")).error(), "couldn't fetch it: a redirect led to an address that is not http(s)");
}

TEST(FetchLimited, AStallEndsAtTheTimeLimit) {
  // Declared before the servers so that it outlives them: their callbacks read it.
  std::atomic<bool> release{false};
  auto stall = [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  ScriptedServer silent([&](const std::string&, tcp::socket&) { stall(); });
  ScriptedServer slow_body([&](const std::string&, tcp::socket& socket) {
    send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    stall();
  });
  // Two stalls of 300 ms take about 0.6 s, which leaves plenty of room below the five seconds
  // checked further down.
  FetchPolicy quick{.allow_private_addresses = true, .time_limit = std::chrono::milliseconds(300)};
  auto started = std::chrono::steady_clock::now();
  auto before_head = fetch(silent.url(), quick);
  auto in_body = fetch(slow_body.url(), quick);
  // Set before the ASSERTs, since one of them returning early would otherwise leave the callbacks
  // looping.
  release = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(before_head);
  EXPECT_TRUE(before_head.error().starts_with("couldn't fetch it: Operation timed out")) << before_head.error();
  ASSERT_FALSE(in_body);
  // The head had arrived by then, so the text has no "couldn't fetch it" prefix, unlike the stall
  // before the head.
  EXPECT_TRUE(in_body.error().starts_with("Operation timed out")) << in_body.error();
}

TEST(FetchLimited, RunsOnItsOwnThreadAndResumesTheCaller) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "async"); });
  asio::io_context runtime;
  // This only queues the coroutine. It runs inside run(), and the download must resume it on this
  // io_context before the future has a value.
  auto result = asio::co_spawn(runtime, fetch_limited(server.url(), private_allowed), asio::use_future);
  runtime.run();
  EXPECT_EQ(result.get().value(), "async");
}

// The host is lowered, path and query are dropped, a missing http port becomes 80, and an IPv6
// host keeps its brackets.
TEST(FetchLimited, OriginsNameSchemeHostAndPort) {
  EXPECT_EQ(origin_of("http://Example.ORG/a?b"), "http://example.org:80");
  EXPECT_EQ(origin_of("https://example.org:8443/"), "https://example.org:8443");
  EXPECT_EQ(origin_of("http://[::1]:5/"), "http://[::1]:5");
  EXPECT_EQ(origin_of("not a url"), std::nullopt);
}

}  // namespace
}  // namespace kestu::server
