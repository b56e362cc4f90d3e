// What one connection may take of the listener, on real loopback sockets with short limits: a
// connection that never sends a byte, a header that stops halfway, a body that stalls or is
// trickled below its pace, the wait between kept-alive requests and the linger after an answer
// whose body was left unread each end the connection once their own limit has passed, and not
// before; a body that keeps its pace is read however long it takes; and one client address
// holds only its share of the connection cap, so that others are still served.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/http/connection.hpp"
#include "server/http/listener.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A client of the limits test: what it sends at once, then what it trickles.
struct Sender {
  std::string sent;
  std::string trickled;  // sent `piece` bytes at a time, one piece every `every`, while the server reads
  std::size_t piece = 1;
  std::chrono::milliseconds every{0};
  // Once the server's side has ended, goes on sending until the server stops taking it,
  // which is when it closed the connection for good.
  bool keeps_sending = false;
};

Sender sends(std::string sent, bool keeps_sending = false) {
  Sender sender;
  sender.sent = std::move(sent);
  sender.keeps_sending = keeps_sending;
  return sender;
}

Sender trickles(std::string sent, std::string trickled, std::size_t piece, std::chrono::milliseconds every) {
  Sender sender;
  sender.sent = std::move(sent);
  sender.trickled = std::move(trickled);
  sender.piece = piece;
  sender.every = every;
  return sender;
}

// Sends as `sender` says and reads until the server closes; how long that took, and what came back.
std::pair<std::chrono::steady_clock::duration, std::string> send_until_closed(std::uint16_t port, const Sender& sender) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  auto started = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(sender.sent));
  std::string received;
  std::array<char, 4096> chunk;
  std::size_t trickled = 0;
  for (;;) {
    // Waits for the server's bytes or its close; between trickled bytes, at most their interval.
    bool trickling = trickled < sender.trickled.size();
    pollfd watched{socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&watched, 1, trickling ? static_cast<int>(sender.every.count()) : -1);
    if (ready == 0) {
      std::size_t size = std::min(sender.piece, sender.trickled.size() - trickled);
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(sender.trickled.data() + trickled, size), ignored);
      trickled += size;
      continue;
    }
    boost::system::error_code ended;
    received.append(chunk.data(), socket.read_some(asio::buffer(chunk), ended));
    if (ended) break;
  }
  if (sender.keeps_sending) {
    boost::system::error_code refused;
    while (!refused) {
      asio::write(socket, asio::buffer(std::string_view("more")), refused);
      std::this_thread::sleep_for(20ms);
    }
  }
  return {std::chrono::steady_clock::now() - started, received};
}

// Limits far apart, so that a connection closed under the wrong one is told from the right one.
ConnectionLimits short_limits(const HttpServer& server) {
  ConnectionLimits limits = connection_limits(server);
  limits.first_byte = 1s;
  limits.header = 2s;
  limits.body_allowance = 3s;
  limits.idle = 6s;
  return limits;
}

Router reading_router() {
  Router router;
  add_route(router, "/upload", "POST", [](std::shared_ptr<AppState>, Request& request) -> asio::awaitable<Reply> {
    auto body = co_await request.body_source(std::nullopt);
    co_return body ? text_response(200, "read " + std::to_string(body->size())) : body_read_refusal(body.error());
  });
  add_route(router, "/ignore", "POST", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, "ignored");
  });
  add_route(router, "/", "GET", [](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    co_return text_response(200, "served");
  });
  return router;
}

TEST(ConnectionLimits, AConnectionThatStopsMakingProgressEndsAfterItsOwnLimit) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  const ConnectionLimits limits = short_limits(*server);
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });

  const std::string upload = "POST /upload HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\ncontent-length: ";
  struct Case {
    std::string label;
    Sender sender;
    std::chrono::steady_clock::duration limit;  // when the server closes the connection
    std::string answer_begins;                  // empty: no answer is expected
    bool cut;  // false: the connection outlives `limit` and ends after the answer
  };
  const std::vector<Case> cases{
      {"sends nothing", sends(""), limits.first_byte, "", true},
      {"header stops halfway", sends("GET / HTTP/1.1\r\nhost: localhost\r\n"), limits.header, "", true},
      {"header trickles", trickles("G", "ET / HTTP/1.1\r\nhost: localhost\r\n\r\n", 1, 200ms), limits.header, "",
       true},
      {"body stalls", sends(upload + "100\r\n\r\nten bytes!"), limits.body_allowance, "", true},
      // A byte every 200 ms is progress to each read, but far below the body's pace.
      {"body trickles", trickles(upload + "1000\r\n\r\n", std::string(1000, 'x'), 1, 200ms), limits.body_allowance,
       "", true},
      // 40 bytes every 10 ms, four times the pace, for longer than the allowance: read whole.
      {"body keeps its pace", trickles(upload + "16000\r\n\r\n", std::string(16000, 'x'), 40, 10ms),
       limits.body_allowance, "HTTP/1.1 200", false},
      {"kept alive between requests", sends("GET / HTTP/1.1\r\nhost: localhost\r\n\r\n"), limits.idle,
       "HTTP/1.1 200", true},
      {"unread body lingers",
       sends("POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000000000\r\n\r\nsome", true),
       linger_time, "HTTP/1.1 200", true},
  };
  std::vector<std::future<std::pair<std::chrono::steady_clock::duration, std::string>>> clients;
  for (const auto& c : cases)
    clients.push_back(std::async(std::launch::async, send_until_closed, bound_port(*server), c.sender));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A connection left open is reported and then ended by the server's stop below, so the
    // runtime's thread is always joined.
    if (clients[i].wait_for(c.limit + 15s) != std::future_status::ready) {
      ADD_FAILURE() << c.label << ": never closed";
      continue;
    }
    auto [waited, received] = clients[i].get();
    EXPECT_GE(waited, c.limit - 200ms) << c.label;
    if (c.cut) EXPECT_LT(waited, c.limit + 3s) << c.label;
    else EXPECT_TRUE(received.ends_with("read 16000")) << c.label << ": " << received;
    if (c.answer_begins.empty()) EXPECT_EQ(received, "") << c.label;
    else EXPECT_TRUE(received.starts_with(c.answer_begins)) << c.label << ": " << received;
  }

  request_stop(*server);
  runtime_thread.join();
}

// Connects from `source` (any address of 127/8 is loopback) and sends `sent`, when not empty.
asio::ip::tcp::socket connect_from(asio::io_context& client, const char* source, std::uint16_t port,
                                   std::string_view sent = {}) {
  asio::ip::tcp::socket socket(client);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  if (!sent.empty()) asio::write(socket, asio::buffer(sent));
  return socket;
}

// The whole answer to one request that closes its connection, sent from `source`.
std::string answer_from(asio::io_context& client, const char* source, std::uint16_t port) {
  auto socket = connect_from(client, source, port, "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  std::string received;
  boost::system::error_code ended;
  asio::read(socket, asio::dynamic_buffer(received), ended);
  return received;
}

// The resident size of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ConnectionLimits, BodiesPastTheBudgetAreRefusedAtOnceAndOthersAreServed) {
  asio::io_context runtime(1);
  auto server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  ConnectionLimits limits = connection_limits(*server);
  EXPECT_EQ(limits.body_budget, request_body_budget);
  limits.body_budget = 8 * 1024 * 1024;
  set_connection_limits(*server, limits);
  asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(reading_router()), nullptr),
                 [](std::exception_ptr) {});
  std::thread runtime_thread([&] { runtime.run(); });
  const std::uint16_t port = bound_port(*server);

  // Bodies of the default limit, all but their last byte sent: four fit the budget.
  constexpr int senders = 10, fitting = 4;
  const std::string head = fmt::format("POST /upload HTTP/1.1\r\nhost: localhost\r\ncontent-length: {}\r\n\r\n",
                                       default_body_limit);
  const std::string all_but_last(default_body_limit - 1, 'x');
  const std::uint64_t resident_before = resident_bytes();
  asio::io_context client;
  std::vector<asio::ip::tcp::socket> sending;
  std::vector<std::string> answers(senders);
  std::uint64_t most_held = 0;
  for (int i = 0; i < senders; ++i) {
    sending.push_back(connect_from(client, "127.0.0.2", port, head));
    // A refused sender's answer may come before its body has all been sent.
    boost::system::error_code ignored;
    asio::write(sending.back(), asio::buffer(all_but_last), ignored);
    most_held = std::max(most_held, server->bodies.held.load());
  }
  // Those past the budget are answered at once; the others wait for their last byte.
  auto refused = [&] {
    return std::count_if(answers.begin(), answers.end(), [](const std::string& answer) { return !answer.empty(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; refused() < senders - fitting && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> watched;
    for (auto& socket : sending) watched.push_back({socket.native_handle(), POLLIN, 0});
    ::poll(watched.data(), watched.size(), 100);
    for (int i = 0; i < senders; ++i) {
      if (!(watched[i].revents & POLLIN) || answers[i].ends_with("try again shortly")) continue;
      std::array<char, 4096> chunk;
      boost::system::error_code ended;
      answers[i].append(chunk.data(), sending[i].read_some(asio::buffer(chunk), ended));
    }
  }
  ASSERT_EQ(refused(), senders - fitting);
  for (const auto& answer : answers) {
    if (answer.empty()) continue;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_TRUE(answer.ends_with(
        "Failed to buffer the request body: too many request bodies are being received at once; try again shortly"))
        << answer;
  }
  most_held = std::max(most_held, server->bodies.held.load());
  EXPECT_EQ(most_held, limits.body_budget);
  EXPECT_LT(resident_bytes() - resident_before, limits.body_budget + 24 * 1024 * 1024);
  // Meanwhile a request without a body is served.
  EXPECT_TRUE(answer_from(client, "127.0.0.3", port).starts_with("HTTP/1.1 200"));

  // The held bodies end with their last byte, and give back what they held.
  for (int i = 0; i < senders; ++i) {
    if (!answers[i].empty()) continue;
    asio::write(sending[i], asio::buffer(std::string_view("x")));
    std::string answer;
    asio::read_until(sending[i], asio::dynamic_buffer(answer), fmt::format("read {}", default_body_limit));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  EXPECT_EQ(server->bodies.held.load(), 0u);

  // A small body the handler leaves unread is dropped as it comes, and the connection goes on.
  auto kept = connect_from(client, "127.0.0.4", port,
                           fmt::format("POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: {}\r\n\r\n{}",
                                       default_body_limit, std::string(default_body_limit, 'y')));
  asio::write(kept, asio::buffer(std::string_view("GET / HTTP/1.1\r\nhost: localhost\r\n\r\n")));
  std::string both;
  asio::read_until(kept, asio::dynamic_buffer(both), "served");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200") && both.find("ignored") != std::string::npos) << both;

  request_stop(*server);
  runtime_thread.join();
}

// The answer to a request sent on `socket`, read up to its body, leaving the connection kept alive.
std::string request_on_answer(asio::ip::tcp::socket& socket) {
  std::string kept;
  asio::read_until(socket, asio::dynamic_buffer(kept), "served");
  return kept;
}

// Sends one request on `socket` and reads its answer.
std::string request_on(asio::ip::tcp::socket& socket) {
  asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nhost: localhost\r\n\r\n")));
  return request_on_answer(socket);
}

// Whether the server closes `socket` (without a further answer) within `limit`.
bool closed_by_server(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
  std::array<char, 256> chunk;
  boost::system::error_code ended;
  return socket.read_some(asio::buffer(chunk), ended) == 0 && ended;
}

// Whether `holds()` comes true within `limit`, looked at every few milliseconds.
template <class Holds>
bool eventually(Holds holds, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The stages of the connections that count for `source`, as the listener sees them.
std::vector<Stage> stages_of(HttpServer& server, const char* source) {
  const ClientAddressKey key = client_address_key(asio::ip::make_address(source));
  std::vector<Stage> stages;
  std::lock_guard lock(server.connections_mutex);
  for (const auto& connection : server.connections)
    if (connection->counted && connection->client == key) stages.push_back(stage_of(connection->stage.load()));
  return stages;
}

std::size_t count_of(const std::vector<Stage>& stages, Stage stage) {
  return static_cast<std::size_t>(std::count(stages.begin(), stages.end(), stage));
}

// Whether the server has closed `socket` by now (it may have sent an answer before).
bool closed_now(asio::ip::tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP));
}

// A request to /hold stays under way until the test lets it go.
struct HeldRequests {
  std::atomic<int> held{0};
  std::atomic<bool> let_go{false};
};

void add_hold_route(Router& router, HeldRequests& holds) {
  add_route(router, "/hold", "GET", [&holds](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
    ++holds.held;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!holds.let_go) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return text_response(200, "served");
  });
}

// A listener serving `router` under `limited` limits, its connections dealt out in turn to
// `threads` contexts of one thread each (none: strands of the listener's own), so that one
// connection's thread can be held while others are served. Its end runs `before_stop` (which
// lets go whatever the test holds), then stops the listener and joins every thread, also when
// an assertion ended the test early.
struct SpreadListener {
  asio::io_context runtime{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::shared_ptr<HttpServer> server;
  std::function<void()> before_stop;
  std::vector<std::thread> threads;

  SpreadListener(std::size_t threads_wanted, const std::function<void(ConnectionLimits&)>& limited, Router router,
                 std::function<void()> at_end = [] {})
      : before_stop(std::move(at_end)) {
    server = bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    ConnectionLimits limits = connection_limits(*server);
    limited(limits);
    set_connection_limits(*server, limits);
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < threads_wanted; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(contexts.back()->get_executor());
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
    if (!executors.empty()) spread_connections(*server, executors);
    asio::co_spawn(runtime, serve(server, std::make_shared<const Router>(std::move(router)), nullptr),
                   [this](std::exception_ptr) { keep_running.clear(); });
    threads.emplace_back([this] { runtime.run(); });
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  }
  SpreadListener(const SpreadListener&) = delete;
  SpreadListener& operator=(const SpreadListener&) = delete;
  ~SpreadListener() {
    before_stop();
    request_stop(*server);
    for (auto& thread : threads) thread.join();
  }
  std::uint16_t port() const { return bound_port(*server); }
};

TEST(ConnectionLimits, OneAddressHoldsOnlyItsShareAndConnectionsThatHoldNoRequestMakeRoom) {
  HeldRequests holds;
  Router router = reading_router();
  add_hold_route(router, holds);
  SpreadListener listener(
      0,
      [](ConnectionLimits& limits) {
        EXPECT_EQ(limits.per_address, std::min(connections_per_address, limits.connections));
        limits.connections = 5;
        limits.per_address = 3;
      },
      std::move(router), [&] { holds.let_go = true; });
  HttpServer* server = listener.server.get();
  const std::uint16_t port = listener.port();
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  const std::string_view hold = "GET /hold HTTP/1.1\r\nhost: localhost\r\n\r\n";

  // An address fills its share with connections that show no whole request: one sends nothing,
  // one stops halfway through its header, one sends a small body its handler leaves unread, a
  // little at a time.
  asio::io_context client;
  std::vector<asio::ip::tcp::socket> unfinished;
  unfinished.push_back(connect_from(client, "127.0.0.2", port));
  unfinished.push_back(connect_from(client, "127.0.0.2", port, "GET / HTTP/1.1\r\nhost: localhost\r\n"));
  unfinished.push_back(
      connect_from(client, "127.0.0.2", port, "POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000\r\n\r\nsome"));
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*server, "127.0.0.2"), Stage::unfinished) == 3; }));
  // Each new request from the address takes the place of the one that has gone longest without
  // showing a whole request, and a request under way keeps its place.
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    held.push_back(connect_from(client, "127.0.0.2", port, hold));
    ASSERT_TRUE(eventually([&] { return holds.held == static_cast<int>(i) + 1; })) << i;
    EXPECT_TRUE(closed_by_server(unfinished[i])) << i;
    if (i + 1 < unfinished.size()) {
      EXPECT_FALSE(closed_now(unfinished[i + 1])) << i;
    }
  }
  // Its share all serving requests, the address is refused a further one.
  EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with(busy));

  // Past the cap, a new connection from any address takes the place of the kept-alive one that
  // has waited longest, whoever holds it.
  auto first = connect_from(client, "127.0.0.3", port);
  auto second = connect_from(client, "127.0.0.3", port);
  EXPECT_TRUE(request_on(first).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(answer_from(client, "127.0.0.4", port).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200")) << "the newer one is kept";

  // With every connection serving a request, past the cap every address is refused.
  asio::write(second, asio::buffer(hold));
  auto fifth = connect_from(client, "127.0.0.5", port, hold);
  ASSERT_TRUE(eventually([&] { return holds.held == 5; }));
  EXPECT_TRUE(answer_from(client, "127.0.0.6", port).starts_with(busy));
  holds.let_go = true;
  for (auto* open : {&held[0], &held[1], &held[2], &second, &fifth})
    EXPECT_TRUE(request_on_answer(*open).starts_with("HTTP/1.1 200"));
}

// GET /held answers a file; once the answer has been written, the connection's thread is held
// where it lets the answer go, until the test lets it go on.
struct HeldAfterAnswer {
  std::string path;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool let_go = false;

  HeldAfterAnswer() : path(::testing::TempDir() + "held_answer.txt") { std::ofstream(path) << "held answer"; }
  ~HeldAfterAnswer() { std::remove(path.c_str()); }
  bool holds_one() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return holding > 0; });
  }
  void go_on() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  void add_route_to(Router& router) {
    add_route(router, "/held", "GET", [this](std::shared_ptr<AppState>, Request&) -> asio::awaitable<Reply> {
      static const int token = 0;
      std::shared_ptr<const void> hold(&token, [this](const void*) {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
      });
      Response answer;
      answer.file = whole_file_body(path, std::move(hold)).value();
      co_return answer;
    });
  }
};

TEST(ConnectionLimits, AConnectionItsClientHasClosedOrThatOnlyEndsKeepsNoNewOneOut) {
  HeldAfterAnswer after_answer;
  Router router = reading_router();
  after_answer.add_route_to(router);
  SpreadListener listener(
      3, [](ConnectionLimits& limits) { limits.per_address = 1; }, std::move(router), [&] { after_answer.go_on(); });
  const std::uint16_t port = listener.port();
  asio::io_context client;

  // Its answer read whole, the client closes its connection and opens another before the
  // server's side of the first has ended.
  {
    auto answered = connect_from(client, "127.0.0.2", port, "GET /held HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
    std::string answer;
    asio::read_until(answered, asio::dynamic_buffer(answer), "held answer");
    ASSERT_TRUE(after_answer.holds_one());
    answered.close();
    EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with("HTTP/1.1 200"));
    after_answer.go_on();
  }

  // A connection that lingers after an answer to a body left unread only ends.
  auto lingering = connect_from(client, "127.0.0.3", port,
                                "POST /ignore HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000000000\r\n\r\nsome");
  std::string ignored;
  asio::read_until(lingering, asio::dynamic_buffer(ignored), "ignored");
  EXPECT_TRUE(answer_from(client, "127.0.0.3", port).starts_with("HTTP/1.1 200"));
}

TEST(ConnectionLimits, OfAnAddressTheConnectionAnsweredFirstHasWaitedLongestHoweverItsThreadRuns) {
  HeldAfterAnswer after_answer;
  Router router = reading_router();
  after_answer.add_route_to(router);
  SpreadListener listener(
      3, [](ConnectionLimits& limits) { limits.per_address = 2; }, std::move(router), [&] { after_answer.go_on(); });
  const std::uint16_t port = listener.port();
  asio::io_context client;

  // The first connection's answer has left, but its thread is held before it goes on to wait
  // for a next request; meanwhile the second is answered and waits.
  auto first = connect_from(client, "127.0.0.2", port, "GET /held HTTP/1.1\r\nhost: localhost\r\n\r\n");
  std::string answer;
  asio::read_until(first, asio::dynamic_buffer(answer), "held answer");
  ASSERT_TRUE(after_answer.holds_one());
  auto second = connect_from(client, "127.0.0.2", port);
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*listener.server, "127.0.0.2"), Stage::waiting) == 1; }));
  after_answer.go_on();
  ASSERT_TRUE(eventually([&] { return count_of(stages_of(*listener.server, "127.0.0.2"), Stage::waiting) == 2; }));

  // Past the share, the first gives its place.
  EXPECT_TRUE(answer_from(client, "127.0.0.2", port).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(request_on(second).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace kestu::server::http
