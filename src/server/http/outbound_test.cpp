/*
 * Runs outbound_exchange against scripted servers and checks the two address predicates on tables
 * of literals. Each exchange test gives a ScriptedServer a handler, sends a request to its URL
 * through one shared helper and checks the fields of the answer; several also read the server's
 * request count to tell whether anything arrived. Refusals, limits and stops come back inside the
 * OutboundAnswer as flags and failure text, so a refused exchange still counts as answered.
 */
#include "server/http/outbound.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/scripted_server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using test_support::ScriptedServer;
using test_support::send;
using test_support::send_ok;
using tcp = asio::ip::tcp;

// Separates an exchange that yields no answer at all, which fails the test here with its message,
// from one whose answer reports a failure, which is handed back for the caller to check.
// EXPECT_TRUE does not end the test, so a default answer is returned to keep the later checks from
// reading a missing value.
OutboundAnswer exchange(OutboundRequest request) {
  auto answer = outbound_exchange(request);
  EXPECT_TRUE(answer) << answer.error().message;
  return answer.value_or(OutboundAnswer{});
}

TEST(Outbound, LocalNetworkAddressesAsATable) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"::1", true},        {"::ffff:10.0.0.1", true}, {"169.254.169.254", true},
      {"100.64.0.1", true},      {"fd00::1", true},    {"0.0.0.0", true},         {"224.0.0.1", true},
      {"10.1.2.3", true},        {"172.16.0.1", true}, {"192.168.1.1", true},     {"fe80::1", true},
      {"ff02::1", true},         {"::", true},         {"64:ff9b::a00:1", true},  {"93.184.216.34", false},
      {"100.128.0.1", false},    {"172.32.0.1", false}, {"2606:4700::1111", false}, {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_local_network_address(asio::ip::make_address(c.address)), c.local) << c.address;
}

TEST(Outbound, OwnAddressesAsATable) {
  auto v4 = asio::ip::make_address_v4("203.0.113.7").to_bytes();
  auto v6 = asio::ip::make_address_v6("2001:db8::7").to_bytes();
  std::vector<platform::InterfaceAddress> own(2);
  // An IPv4 address fills just the first four bytes of its entry; is_v6 tells the two kinds apart.
  std::copy(v4.begin(), v4.end(), own[0].bytes.begin());
  own[1].is_v6 = true;
  std::copy(v6.begin(), v6.end(), own[1].bytes.begin());
  struct Case {
    const char* address;
    bool own;
  };
  const Case cases[] = {
      {"203.0.113.7", true},        {"::ffff:203.0.113.7", true}, {"64:ff9b::cb00:7107", true},
      {"2001:db8::7", true},        {"203.0.113.8", false},       {"2001:db8::8", false},
      {"::ffff:203.0.113.8", false}, {"93.184.216.34", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_address(asio::ip::make_address(c.address), own), c.own) << c.address;
}

TEST(Outbound, LocalAddressesAreRefusedOnlyWhenAsked) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "hello"); });
  // A name must be resolved before there is an address to judge, so this URL covers a path that
  // the literal address does not.
  const std::string by_name = fmt::format("http://localhost:{}/", server.acceptor.local_endpoint().port());
  for (const std::string& url : {server.url(), by_name}) {
    SCOPED_TRACE(url);
    // One server serves both URLs and the allowed exchange below adds to its count, so the refusal
    // is measured from the start of the pass, not from zero.
    const int requests_before = server.requests;
    OutboundAnswer refused = exchange({.url = url, .refuse_local_addresses = true, .proxy = ""});
    EXPECT_TRUE(refused.address_refused);
    EXPECT_TRUE(refused.failure);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(server.requests, requests_before);
    OutboundAnswer allowed = exchange({.url = url, .proxy = ""});
    EXPECT_FALSE(allowed.address_refused);
    EXPECT_EQ(allowed.failure, std::nullopt);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "hello");
  }
  // Through a proxy, the target's own addresses are judged before anything is sent.
  ScriptedServer proxy([](const std::string&, tcp::socket& socket) { send_ok(socket, "from the proxy"); });
  OutboundAnswer proxied = exchange({.url = server.url(), .refuse_local_addresses = true, .proxy = proxy.url()});
  EXPECT_TRUE(proxied.address_refused);
  EXPECT_EQ(proxy.requests, 0);
  // Without the refusal the same pair goes through, and the body shows that the proxy answered
  // rather than the target.
  EXPECT_EQ(exchange({.url = server.url(), .proxy = proxy.url()}).body, "from the proxy");
}

TEST(Outbound, TheAddressConnectedToIsJudgedBeforeAnythingIsSent) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "hello"); });
  std::vector<std::string> seen;
  OutboundAnswer refused = exchange({.method = "POST",
                                     .url = server.url(),
                                     .body = "secret",
                                     .proxy = "",
                                     .before_sending = [&](std::string_view address) {
                                       seen.emplace_back(address);
                                       return false;
                                     }});
  EXPECT_TRUE(refused.address_refused);
  // One call for the one connection, given the bare address without a port.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server.requests, 0);
  OutboundAnswer sent =
      exchange({.url = server.url(), .proxy = "", .before_sending = [](std::string_view) { return true; }});
  EXPECT_EQ(sent.body, "hello");
}

TEST(Outbound, OnlyTheAllowedProtocolsAreUsed) {
  ScriptedServer server([](const std::string&, tcp::socket& socket) { send_ok(socket, "hello"); });
  OutboundAnswer refused = exchange({.url = server.url(), .protocols = "https", .proxy = ""});
  ASSERT_TRUE(refused.failure);
  EXPECT_NE(refused.failure->find("\"http\" not supported or disabled"), std::string::npos) << *refused.failure;
  // The failure comes from the scheme alone; the server is reachable, as the next exchange shows.
  EXPECT_EQ(server.requests, 0);
  EXPECT_EQ(exchange({.url = server.url(), .protocols = "http,https", .proxy = ""}).body, "hello");
}

TEST(Outbound, TheSizeLimitCountsTheBytesKept) {
  const std::size_t limit = 100'000;
  ScriptedServer server([&](const std::string& path, tcp::socket& socket) {
    if (path == "/exact") send_ok(socket, std::string(limit, 'a'));
    if (path == "/over") send_ok(socket, std::string(limit + 1, 'a'));
    if (path == "/unannounced") {
      // With no Content-Length the body ends where the connection closes, so the excess can be
      // noticed only by counting bytes as they arrive.
      send(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      send(socket, std::string(limit + 1, 'a'));
    }
  });
  OutboundAnswer exact = exchange({.url = server.url("/exact"), .size_limit = limit, .proxy = ""});
  EXPECT_FALSE(exact.too_large);
  EXPECT_EQ(exact.failure, std::nullopt);
  EXPECT_EQ(exact.body.size(), limit);
  for (const char* path : {"/over", "/unannounced"}) {
    OutboundAnswer over = exchange({.url = server.url(path), .size_limit = limit, .proxy = ""});
    EXPECT_TRUE(over.too_large) << path;
    EXPECT_TRUE(over.failure) << path;
    // How much is kept of a body that was cut off is left open; it just may not pass the limit.
    EXPECT_LE(over.body.size(), limit) << path;
  }
  // A body callback decides what is kept: taken pieces do not count, a stop ends the exchange.
  std::size_t taken = 0;
  // The same path and limit were refused above, so the callback makes the difference. Pieces may
  // come in any sizes, hence the running sum.
  OutboundAnswer by_caller = exchange({.url = server.url("/over"),
                                       .size_limit = limit,
                                       .proxy = "",
                                       .on_body = [&](std::string_view piece, long status) {
                                         EXPECT_EQ(status, 200);
                                         taken += piece.size();
                                         return BodyStep::taken;
                                       }});
  EXPECT_FALSE(by_caller.too_large);
  EXPECT_EQ(by_caller.failure, std::nullopt);
  EXPECT_EQ(taken, limit + 1);
  EXPECT_EQ(by_caller.body, "");
  OutboundAnswer stopped = exchange(
      {.url = server.url("/exact"), .proxy = "", .on_body = [](std::string_view, long) { return BodyStep::stop; }});
  // A stop counts as a failure, yet must not be mistaken for a body over the limit.
  EXPECT_TRUE(stopped.failure);
  EXPECT_FALSE(stopped.too_large);
}

TEST(Outbound, AStallEndsAtTheTimeLimitOrAtAStop) {
  std::atomic<bool> release{false};
  // Blocks while the flag is false, so the request is taken but gets no answer until the test
  // ends.
  ScriptedServer silent([&](const std::string&, tcp::socket&) { release.wait(false); });
  // Declared after the server and so destroyed before it, even when an ASSERT returns early: a
  // blocked handler wakes before the server is torn down. The flag must change before notify_all,
  // since a waiter that still finds it false goes back to waiting.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() {
      flag = true;
      flag.notify_all();
    }
  } released_at_the_end{release};
  const auto started = std::chrono::steady_clock::now();
  OutboundAnswer timed_out = exchange({.url = silent.url(), .time_limit = std::chrono::milliseconds(300), .proxy = ""});
  ASSERT_TRUE(timed_out.failure);
  EXPECT_TRUE(timed_out.failure->starts_with("Operation timed out")) << *timed_out.failure;
  // Far above the 300 ms limit, so a slow machine passes while a hang that ignores the limit does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Already set when the exchange begins, so no second thread is needed to raise it.
  const std::atomic<bool> stop{true};
  OutboundAnswer stopped = exchange({.url = silent.url(), .proxy = "", .stop = &stop});
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(*stopped.failure, "Callback aborted");
}

TEST(Outbound, HeadLinesRedirectsAndPosts) {
  ScriptedServer server([](const std::string& path, tcp::socket& socket) {
    if (path == "/moved") send(socket, "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n");
    else send_ok(socket, "posted");
  });
  std::vector<std::string> lines;
  OutboundAnswer moved = exchange(
      {.url = server.url("/moved"), .proxy = "", .on_head_line = [&](std::string_view line) { lines.emplace_back(line); }});
  EXPECT_EQ(moved.status, 302);
  // The relative Location comes back resolved against the request's URL.
  EXPECT_EQ(moved.redirect_url, server.url("/there"));
  // The status line, Location, Content-Length and the blank line that ends the head, each with its
  // CRLF.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "HTTP/1.1 302 Found\r\n");
  EXPECT_EQ(lines.back(), "\r\n");
  EXPECT_EQ(server.requests, 1);  // never followed
  OutboundAnswer posted = exchange({.method = "POST", .url = server.url("/post"), .body = "x", .proxy = ""});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "posted");
}

}  // namespace
}  // namespace kestu::server::http
