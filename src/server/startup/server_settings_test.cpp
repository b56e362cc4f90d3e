// The server-settings routes over a real loopback HTTP server, the settings file in a
// temporary folder, and the public-address echo service answered by a local stub.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "server/startup/loopback_test_fixture.hpp"
#include "server/startup/server_settings.hpp"
#include "testing/captured_log.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

using test_support::read_file;

namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::Answer;
using testing::http_request;

// Builds the expected body with the project's own JSON writer, so whole answers can be compared as
// text, escaping included.
std::string error_body(std::string_view message) { return json::write(json::Value{{"error", std::string(message)}}); }

// The message of an answer {"error": message}.
std::string error_of(const Answer& answer) {
  // A body that isn't an error object comes back as a marker text holding that body. The caller's
  // comparison then fails and shows what was really answered, where indexing a missing member
  // would not.
  auto value = json::parse(answer.body);
  if (!value || !value->is_object() || !value->contains("error")) return "(not an error: " + answer.body + ")";
  return (*value)["error"].get<std::string>();
}

// Each test gets a running server with one administrator and one ordinary player already signed
// in. No settings are in effect after SetUp: a test calls start_with, or fills
// state->settings_in_effect itself, unless it wants to see the built-in values.
struct ServerSettingsApi : testing::LoopbackFixture {
  std::string admin_cookie;
  std::string player_cookie;
  fs::path settings_file;

  void SetUp() override {
    AccountsFixture::SetUp();
    settings_file = folder / "kestu.toml";
    // Both accounts and their sessions exist before serving starts, so no request can arrive ahead
    // of them.
    admin_cookie = cookie_for(add_user("Admin", true));
    player_cookie = cookie_for(add_user("Player"));
    start_serving();
  }

  std::string cookie_for(const std::string& user_id) { return session_cookie(user_id); }

  // The settings in effect as start-up stores them, from `file_text` written to the settings file.
  void start_with(std::optional<std::string> file_text, SettingsOverrides overrides = {}) {
    // Stays empty when no text is given, which is how resolve_settings is told that no file was
    // loaded; the disk is then left as it is.
    std::optional<ConfigFile> file;
    if (file_text) {
      // The stream is a temporary, so it is closed and its text flushed at the end of this
      // statement, before anything reads the file. Binary mode keeps the bytes exactly as rendered
      // for the later comparisons.
      std::ofstream(settings_file, std::ios::binary) << *file_text;
      file = load_config(*file_text).value();
    }
    // Resolved before the lock is taken, so the mutex guards just the assignment that requests
    // read from. A failed resolution throws from value() and ends the test.
    auto settings = resolve_settings(overrides, settings_file, file).value();
    std::unique_lock lock(state->settings_mutex);
    state->settings_in_effect = settings;
  }

  Answer put(std::string_view body) { return http_request(port, "PUT", "/api/server", admin_cookie, body); }
  // A wrong status is recorded without stopping the test, since a gtest ASSERT can't be used in a
  // function that returns a value. A body that doesn't parse becomes a default JSON value.
  json::Value get_json(std::string_view target) {
    Answer answer = http_request(port, "GET", target, admin_cookie);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body).value_or(json::Value());
  }
};

TEST_F(ServerSettingsApi, OnlyAdministratorsAreAnsweredAndABadBodyIsRefusedFirst) {
  start_with(render_config(default_port, default_bind, default_data, {}));
  const std::string admin_only = error_body("server admin only");
  for (auto [method, target] : {std::pair{"GET", "/api/server"}, {"GET", "/api/server/public"}}) {
    Answer answer = http_request(port, method, target, player_cookie);
    EXPECT_EQ(answer.status, 403) << target;
    EXPECT_EQ(answer.body, admin_only);
  }
  // The same player gets two different refusals depending on the body: one that can be read
  // reaches the administrator check and gives 403, while port 70000 doesn't fit the 16-bit field
  // (at most 65535) and gives 422 before that check.
  Answer readable = http_request(port, "PUT", "/api/server", player_cookie, R"({"port":7000,"bind":"0.0.0.0"})");
  EXPECT_EQ(readable.status, 403);
  EXPECT_EQ(readable.body, admin_only);
  Answer unreadable = http_request(port, "PUT", "/api/server", player_cookie, R"({"port":70000,"bind":"0.0.0.0"})");
  EXPECT_EQ(unreadable.status, 422) << unreadable.body;
  // An empty cookie means no session, which is told apart from a signed-in player: 401, not 403.
  EXPECT_EQ(http_request(port, "GET", "/api/server", "").status, 401);
}

// Each case starts from a settings file (or none), maybe with overridden settings, sends one
// PUT and checks the answer and what the file then holds.
TEST_F(ServerSettingsApi, PutChecksItsInputAndRewritesTheFileForTheNextStart) {
  // The data folder differs from the built-in "data", so the expected texts below also prove that
  // a PUT carries over the file's own data value, which its body can't name.
  const std::string plain = render_config(8000, "0.0.0.0", "my worlds", {});
  // The initialisers follow the order mode, domain, email, cert, key, port: a certificate file is
  // named and its key is absent.
  const std::string files_without_key = render_config(8000, "0.0.0.0", "data", HttpsFile{"files", {}, {}, "c.pem", {}, {}});
  const std::string not_an_address = std::string(" isn't an IP address (0.0.0.0 for every network, 127.0.0.1 for this computer only)");
  struct Case {
    std::string name;
    std::string file_before;
    std::vector<std::string> overridden;  // of "port", "bind"
    std::string body;
    int status;
    std::string error;                        // the answer's message, when refused
    std::optional<std::string> written = {};  // what the file holds after an accepted PUT
  };
  // Port 0 fits the field and is refused by the settings check with 400, while 65536 can't be read
  // into it and gives 422. An absent or null "https" means the file's own table is kept, and it is
  // checked again: a body that changes just the port is still refused when that table lacks its
  // key. For an overridden setting the file keeps its old value: with 8000 in the file, 9000 in
  // effect and 7000 in the body, 8000 is written.
  const Case cases[] = {
      {"port zero", plain, {}, R"({"port":0,"bind":"0.0.0.0"})", 400, "choose a port from 1 to 65535"},
      {"highest port", plain, {}, R"({"port":65535,"bind":"0.0.0.0"})", 200, "",
       render_config(65535, "0.0.0.0", "my worlds", {})},
      {"port too large", plain, {}, R"({"port":65536,"bind":"0.0.0.0"})", 422, ""},
      {"bind trimmed", plain, {}, R"({"port":7000,"bind":" 127.0.0.1 "})", 200, "",
       render_config(7000, "127.0.0.1", "my worlds", {})},
      {"bind any IPv6", plain, {}, R"({"port":7000,"bind":"::"})", 200, "", render_config(7000, "::", "my worlds", {})},
      {"bind in brackets", plain, {}, R"({"port":7000,"bind":"[::1]"})", 400, "\"[::1]\"" + not_an_address},
      {"bind host name", plain, {}, R"({"port":7000,"bind":"localhost"})", 400, "\"localhost\"" + not_an_address},
      {"bind blank", plain, {}, R"({"port":7000,"bind":"   "})", 400, "\"\"" + not_an_address},
      {"file's https checked", files_without_key, {}, R"({"port":7000,"bind":"0.0.0.0"})", 400,
       "a certificate needs both its file and its key's file"},
      {"acme without a dot", plain, {}, R"({"port":7000,"bind":"0.0.0.0","https":{"mode":"acme","domain":"localhost"}})",
       400, "Let's Encrypt needs the domain name players will use (e.g. table.example.com)"},
      {"acme with a dot, no e-mail, same port", plain, {},
       R"({"port":7000,"bind":"0.0.0.0","https":{"mode":"acme","domain":"a.b","port":7000}})", 200, "",
       render_config(7000, "0.0.0.0", "my worlds", HttpsFile{"acme", "a.b", {}, {}, {}, 7000})},
      {"mode in capitals", plain, {}, R"({"port":7000,"bind":"0.0.0.0","https":{"mode":"ACME","domain":"a.b"}})", 400,
       "unknown HTTPS mode \"ACME\""},
      {"mode Off", plain, {}, R"({"port":7000,"bind":"0.0.0.0","https":{"mode":"Off"}})", 400, "unknown HTTPS mode \"Off\""},
      {"mode empty", plain, {}, R"({"port":7000,"bind":"0.0.0.0","https":{"mode":""}})", 400, "unknown HTTPS mode \"\""},
      {"https null keeps the file's", files_without_key, {}, R"({"port":7000,"bind":"0.0.0.0","https":null})", 400,
       "a certificate needs both its file and its key's file"},
      {"overridden port and bind written again", plain, {"port", "bind"}, R"({"port":7000,"bind":"127.0.0.1"})", 200, "",
       render_config(8000, "0.0.0.0", "my worlds", {})},
      {"overridden bind only", plain, {"bind"}, R"({"port":7000,"bind":"127.0.0.1"})", 200, "",
       render_config(7000, "0.0.0.0", "my worlds", {})},
  };
  // Each round rewrites the file and the settings in effect, so no case depends on what an earlier
  // one left behind.
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    SettingsOverrides overrides;
    for (const auto& name : each.overridden) {
      if (name == "port") overrides.port = 9000;
      if (name == "bind") overrides.bind = "127.0.0.1";
    }
    start_with(each.file_before, overrides);
    Answer answer = put(each.body);
    EXPECT_EQ(answer.status, each.status) << answer.body;
    // An empty message means that the text isn't checked: the case is either accepted or a 422,
    // for which just the status is compared.
    if (!each.error.empty()) {
      EXPECT_EQ(error_of(answer), each.error);
    }
    if (each.written) {
      EXPECT_EQ(read_file(settings_file), *each.written);
      auto info = json::parse(answer.body).value();
      EXPECT_EQ(info["file"].get<std::string>(), settings_file.string());
    } else {
      EXPECT_EQ(read_file(settings_file), each.file_before) << "a refused PUT leaves the file alone";
    }
  }
}

TEST_F(ServerSettingsApi, AFileThatNoLongerLoadsIsNeverOverwritten) {
  // Start-up sees a good file; the breakage below happens on disk afterwards, so the settings in
  // effect stay valid while the file no longer loads.
  start_with(render_config(8000, "0.0.0.0", "my worlds", HttpsFile{"acme", "a.b", {}, {}, {}, {}}));
  // Three ways to fail: valid TOML with a key the settings don't know, a syntax error, and a byte
  // that isn't valid UTF-8.
  for (std::string broken : {std::string("port = 8000\nunknown = 1\n"), std::string("port = = 1\n"), std::string("port = 1\n\xff\n")}) {
    std::ofstream(settings_file, std::ios::binary | std::ios::trunc) << broken;
    // The expected message comes from the same reader, so the test holds the answer to the
    // reader's wording without spelling it out.
    auto expected_error = read_settings_file(settings_file);
    ASSERT_FALSE(expected_error);
    test_support::CapturedLog log;
    Answer answer = put(R"({"port":7000,"bind":"0.0.0.0"})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(error_of(answer), expected_error.error().message);
    EXPECT_EQ(read_file(settings_file), broken);
    EXPECT_EQ(log.count("storage failure"), 0) << "a file that does not load is the user's to mend";
  }
  // A folder where the file must be: the same 409, and a storage failure in the log.
  fs::remove(settings_file);
  // Opening or reading a directory as a file fails in the operating system rather than in the
  // parser, which is what separates a logged storage failure from a file with bad contents.
  fs::create_directory(settings_file);
  {
    test_support::CapturedLog log;
    Answer answer = put(R"({"port":7000,"bind":"0.0.0.0"})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(error_of(answer), settings_file.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(log.count("storage failure"), 1);
    EXPECT_TRUE(log.holds("reading " + settings_file.string() + ": Is a directory (os error 21)"));
  }
  // A missing file is written from the built-in values.
  fs::remove(settings_file);
  // The settings in effect still hold "my worlds" and the acme table here, yet the file gets
  // "data" and no HTTPS. A missing file is therefore filled from the built-in values, not from
  // what is running.
  EXPECT_EQ(put(R"({"port":7000,"bind":"0.0.0.0"})").status, 200);
  EXPECT_EQ(read_file(settings_file), render_config(7000, "0.0.0.0", "data", {}));
}

TEST_F(ServerSettingsApi, GetShowsTheSettingsInEffectUntilTheNextStart) {
  start_with(render_config(8000, "127.0.0.1", "my worlds", HttpsFile{"files", {}, {}, "c.pem", "k.pem", 8443}));
  json::Value before = get_json("/api/server");
  EXPECT_EQ(before["version"].get<std::string>(), "1.3.0");
  EXPECT_EQ(before["build"].get<std::string>().size(), 16u);
  EXPECT_TRUE(before["packaged"].get<bool>());
  EXPECT_EQ(before["port"].get<int>(), 8000);
  EXPECT_EQ(before["bind"].get<std::string>(), "127.0.0.1");
  // The data member is the folder the server actually runs on, not the "my worlds" written in the
  // file.
  EXPECT_EQ(before["data"].get<std::string>(), folder.string());
  // The raw text is searched because the order of members and the explicit nulls are part of what
  // is checked, and looking members up by name would not show the order.
  const std::string raw = http_request(port, "GET", "/api/server", admin_cookie).body;
  EXPECT_NE(raw.find(R"("https":{"mode":"files","domain":null,"email":null,"cert":"c.pem","key":"k.pem","port":8443},)"
                     R"("file":)"), std::string::npos) << raw;
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(raw.rfind(R"({"version":"1.3.0","build":)", 0), 0u) << raw;
  EXPECT_EQ(before["file"].get<std::string>(), settings_file.string());
  EXPECT_EQ(before["overridden"].dump(), "[]");
  EXPECT_TRUE(before["lan"].is_array());
  EXPECT_EQ(before["httpsPort"].get<int>(), 8443);
  EXPECT_TRUE(before["httpsStatus"].is_null());

  // The PUT changes port, bind and HTTPS at once, yet both its own answer and the next GET must
  // equal the earlier one: port 8000 and HTTPS port 8443 remain until a restart.
  Answer put_answer = put(R"({"port":7000,"bind":"0.0.0.0","https":{"mode":"off"}})");
  ASSERT_EQ(put_answer.status, 200) << put_answer.body;
  json::Value after = get_json("/api/server");
  EXPECT_EQ(after.dump(), before.dump());
  EXPECT_EQ(json::parse(put_answer.body).value().dump(), before.dump());

  {
    // The status has its own mutex, apart from the settings. The block releases it before the GET,
    // whose handler would otherwise wait for a lock held by the thread that waits for the answer.
    std::unique_lock lock(state->https_status_mutex);
    state->https_status = "Serving HTTPS for a.b";
  }
  EXPECT_EQ(get_json("/api/server")["httpsStatus"].get<std::string>(), "Serving HTTPS for a.b");
}

TEST_F(ServerSettingsApi, HttpsPortFollowsTheModeExactly) {
  // An absent mode and the exact text "off" give no HTTPS port. Other modes give the table's port,
  // or 443 when it has none, and that includes "" and "Off", which a PUT would refuse. A port
  // stored beside "off" is ignored.
  const std::pair<HttpsFile, std::optional<std::uint16_t>> cases[] = {
      {HttpsFile{}, std::nullopt},
      {HttpsFile{"off", {}, {}, {}, {}, 8443}, std::nullopt},
      {HttpsFile{"acme", "a.b", {}, {}, {}, {}}, 443},
      {HttpsFile{"files", {}, {}, "c", "k", 8443}, 8443},
      {HttpsFile{"", {}, {}, {}, {}, {}}, 443},
      {HttpsFile{"Off", {}, {}, {}, {}, {}}, 443},
  };
  for (const auto& [https, expected] : cases) {
    SCOPED_TRACE(https.mode.value_or("(absent)"));
    {
      // Filled in directly instead of through start_with, so modes can be tried without the checks
      // on loading a file. The lock ends with the block, before server_info reads the same
      // settings.
      ServerSettings settings;
      settings.bind = asio::ip::make_address("0.0.0.0");
      settings.https = https;
      std::unique_lock lock(state->settings_mutex);
      state->settings_in_effect = settings;
    }
    EXPECT_EQ(server_info(*state).https_port, expected);
  }
}

TEST_F(ServerSettingsApi, WithoutSettingsInEffectTheBuiltInValuesAreShown) {
  // start_with is deliberately not called, so settings_in_effect is still empty and the answer
  // falls back to the built-in port 30080 and to null for what has no value.
  json::Value info = get_json("/api/server");
  EXPECT_EQ(info["port"].get<int>(), 30080);
  EXPECT_EQ(info["bind"].get<std::string>(), "0.0.0.0");
  EXPECT_TRUE(info["file"].is_null());
  EXPECT_TRUE(info["httpsPort"].is_null());
  // The https object is present with its six members even when nothing is configured, so a client
  // can read them without first checking for the table.
  for (const char* member : {"mode", "domain", "email", "cert", "key", "port"}) EXPECT_TRUE(info["https"][member].is_null());
}

TEST_F(ServerSettingsApi, WithNoFileInEffectPutWritesTheFileTheNextStartReads) {
  // Start-up could not write its settings file: it ran on the defaults, the path kept.
  auto settings = resolve_settings({}, settings_file, std::nullopt).value();
  {
    std::unique_lock lock(state->settings_mutex);
    state->settings_in_effect = settings;
  }
  // The file doesn't exist yet; its path is known just from the settings in effect, and the PUT
  // creates it there.
  Answer answer = put(R"({"port":7000,"bind":"0.0.0.0"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body).value()["file"].get<std::string>(), settings_file.string());
  EXPECT_EQ(read_file(settings_file), render_config(7000, "0.0.0.0", "data", {}));
}

TEST_F(ServerSettingsApi, PutsAtOnceLeaveOneWholeFile) {
  start_with(render_config(8000, "0.0.0.0", "data", {}));
  std::vector<std::thread> writers;
  // Eight clients ask for ports 7001 to 7008 at the same time, and each must be accepted, not
  // turned away because another write is under way.
  for (int i = 1; i <= 8; ++i)
    writers.emplace_back([this, i] { EXPECT_EQ(put(fmt::format(R"({{"port":{},"bind":"0.0.0.0"}})", 7000 + i)).status, 200); });
  for (auto& writer : writers) writer.join();
  // Which writer finishes last is open, so the port is read back from the file and the whole text
  // is rendered again from it. A file mixed from two writes, or cut short, would fail to load or
  // differ from that rendering.
  auto file = load_config(read_file(settings_file));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(read_file(settings_file), render_config(*file->port, "0.0.0.0", "data", {}));
  // A leftover .tmp file would mean that a write left its temporary file behind.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// An echo service on loopback: answers each GET with `body`, or holds the connection
// without answering when `body` is absent.
struct EchoStub {
  // Declared first, and so destroyed last: the acceptor and the held sockets are built on this
  // context and must be gone before it.
  asio::io_context context;
  // Port 0 lets the system pick a free port, so stubs don't collide with each other or with other
  // programs; url() reads back the one chosen.
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<std::string> body;
  std::thread thread;
  // Keeps accepted sockets open after their handlers have finished. Without it an unanswered
  // connection would close at once, and the client would see a closed connection instead of
  // silence.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;

  // The first accept has to be queued before the thread starts, because run() returns at once when
  // the context has no work.
  explicit EchoStub(std::optional<std::string> answer) : body(std::move(answer)) {
    accept();
    thread = std::thread([this] { context.run(); });
  }
  ~EchoStub() {
    // The closing is posted so that it runs on the stub's own thread, where the acceptor and the
    // held list are otherwise used. Closing cancels the pending accept and reads; their handlers
    // then end, run() is out of work and the join returns.
    asio::post(context, [this] {
      acceptor.close();
      for (auto& socket : held) socket->close();
    });
    thread.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port()); }

  void accept() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context);
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code failed) {
      // A closed acceptor reports an error here, and returning without another accept() is what
      // ends the chain at shutdown.
      if (failed) return;
      held.push_back(socket);
      auto buffer = std::make_shared<std::string>();
      // Reads up to the blank line that ends the request headers; a GET has nothing after it that
      // matters here. The handler holds the socket and the buffer, which must both outlive the
      // read.
      asio::async_read_until(*socket, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                             [this, socket, buffer](boost::system::error_code, std::size_t) {
                               if (!body) return;
                               // Shared because the write finishes after this handler has
                               // returned; its completion handler holds the text until then.
                               auto reply = std::make_shared<std::string>(fmt::format(
                                   "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: {}\r\nconnection: "
                                   "close\r\n\r\n{}",
                                   body->size(), *body));
                               asio::async_write(*socket, asio::buffer(*reply),
                                                 [socket, reply](boost::system::error_code, std::size_t) {
                                                   boost::system::error_code ignored;
                                                   // The client may have closed its side first, so an
                                                   // error from the shutdown is of no interest.
                                                   socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                                                 });
                             });
      // Queues the next accept, so a client that connects more than once is served too.
      accept();
    });
  }
};

TEST_F(ServerSettingsApi, ThePublicAddressIsTheEchoServicesTrimmedAnswer) {
  struct Case {
    std::optional<std::string> echo;
    int status;
    std::string body_start;
  };
  // Whitespace around an address is removed, for IPv4 and IPv6 alike. A page that merely contains
  // an address is refused with 502, since the whole trimmed answer must be one. The last case
  // compares just the start of the message, because the reason after the colon comes from the
  // failed request.
  const Case cases[] = {
      {"203.0.113.7\n", 200, R"({"ip":"203.0.113.7"})"},
      {" 2001:db8::5 ", 200, R"({"ip":"2001:db8::5"})"},
      {"<html><body>203.0.113.7</body></html>", 502, error_body("127.0.0.1 gave no address")},
      {std::nullopt, 502, R"({"error":"couldn't ask 127.0.0.1: )"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.echo.value_or("(no answer)"));
    // A new stub for each case, on its own port; it is shut down at the end of the round.
    EchoStub stub(each.echo);
    ::setenv("KESTU_PUBLIC_ADDRESS_URL", stub.url().c_str(), 1);
    auto started = std::chrono::steady_clock::now();
    // The handler runs in this process, so the variable set just above reaches it. It is removed
    // again once the answer is in.
    Answer answer = http_request(port, "GET", "/api/server/public", admin_cookie);
    ::unsetenv("KESTU_PUBLIC_ADDRESS_URL");
    EXPECT_EQ(answer.status, each.status) << answer.body;
    EXPECT_EQ(answer.body.rfind(each.body_start, 0), 0u) << answer.body;
    // The silent stub never replies, so an answer at all proves that the request gives up by
    // itself; 12 seconds is the upper limit allowed for it.
    if (!each.echo) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    }
  }
}

TEST(LanAddress, LoopbackAndUnreachableTargetsGiveNothing) {
  using asio::ip::udp;
  // Local port 0 leaves the choice of port to the system. The address for reaching loopback is
  // itself loopback, which is of no use to other computers and so counts as none.
  EXPECT_FALSE(probe_local_address({asio::ip::make_address("127.0.0.1"), 9}, {asio::ip::address_v4::any(), 0}));
  EXPECT_FALSE(probe_local_address({asio::ip::make_address("::1"), 9}, {asio::ip::address_v6::any(), 0}));
  auto found = lan_address();
  // The result depends on the machine: without a network it may be empty, so just the limit, the
  // order of the two families and the kind of address are checked.
  EXPECT_LE(found.size(), 2u);
  if (found.size() == 2) {
    EXPECT_TRUE(found[0].is_v4());
    EXPECT_TRUE(found[1].is_v6());
  }
  for (const auto& address : found) EXPECT_FALSE(address.is_loopback() || address.is_unspecified());
}

// The settings answer's exact text: every member in order, the [https] table with all six
// members (absent ones null) and absent values as null.
TEST(ServerInfoText, EveryMemberInOrder) {
  // Sets just the strings that have no default of their own; packaged stays true and the port
  // stays 30080, as the expected text shows.
  ServerInfo bare;
  bare.version = "1.3.0";
  bare.build = "b";
  bare.bind = "0.0.0.0";
  bare.data = "data";
  ServerInfo full = bare;
  full.packaged = false;
  full.port = 8000;
  // The key is present but empty and must be written as "", not as null, which stands for an
  // absent value.
  full.https = HttpsFile{"files", "a.b", "m@a.b", "c.pem", "", 8443};
  full.file = "/etc/kestu.toml";
  full.overridden = {"port", "bind"};
  // The addresses are already in URL form, brackets included, and are written unchanged.
  full.lan = {"192.168.1.2", "[fe80::1]"};
  full.https_port = 8443;
  // The quotation marks inside the status must come out escaped.
  full.https_status = "Serving \"HTTPS\"";
  const std::pair<ServerInfo, std::string_view> cases[] = {
      {bare, R"({"version":"1.3.0","build":"b","packaged":true,"port":30080,"bind":"0.0.0.0","data":"data",)"
             R"("https":{"mode":null,"domain":null,"email":null,"cert":null,"key":null,"port":null},"file":null,)"
             R"("overridden":[],"lan":[],"httpsPort":null,"httpsStatus":null})"},
      {full, R"({"version":"1.3.0","build":"b","packaged":false,"port":8000,"bind":"0.0.0.0","data":"data",)"
             R"("https":{"mode":"files","domain":"a.b","email":"m@a.b","cert":"c.pem","key":"","port":8443},)"
             R"("file":"/etc/kestu.toml","overridden":["port","bind"],"lan":["192.168.1.2","[fe80::1]"],)"
             R"("httpsPort":8443,"httpsStatus":"Serving \"HTTPS\""})"},
  };
  for (const auto& [info, expected] : cases) EXPECT_EQ(server_info_text(info), expected);
}

}  // namespace
}  // namespace kestu::server
