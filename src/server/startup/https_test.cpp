// The HTTPS listener with certificates made by `openssl` at test time: the PEM reading and its
// error texts, curl over TLS 1.2 and 1.3 and over HTTP/2 getting the same answers as plain
// HTTP, the TLS 1.2 ciphers offered and the refused renegotiation, the Secure session cookie of
// a sign-in over HTTPS, WebSocket upgrades over TLS and their refusal over HTTP/2, the
// handshake and HTTP/2 preface time limits, and the status text of a listener that can't start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/server.hpp"
#include "server/http/tls_credentials.hpp"
#include "server/startup/https.hpp"
#include "server/startup/routes.hpp"
#include "testing/shell.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

using test_support::read_file;

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs a shell command; gives its standard output.
std::string run(const std::string& command) { return kestu::test_support::run_shell(command).output; }

// Certificates and keys for "localhost" in every form the key reader knows.
struct Certificates {
  fs::path folder;
  explicit Certificates(fs::path where) : folder(std::move(where)) {
    fs::create_directories(folder);
    const std::string in = "cd '" + folder.string() + "' && ";
    run(in + "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa8.pem -out rsa.pem -days 2 -subj /CN=localhost "
             "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null");
    run(in + "openssl pkey -in rsa8.pem -traditional -out rsa1.pem 2>/dev/null");
    run(in + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec8.pem -out ec.pem -days 2 "
             "-subj /CN=localhost 2>/dev/null");
    run(in + "openssl ec -in ec8.pem -out ec1.pem 2>/dev/null");
    run(in + "openssl pkcs8 -topk8 -in rsa8.pem -out encrypted.pem -passout pass:secret 2>/dev/null");
    run(in + "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-rsa.pem 2>/dev/null");
    run(in + "cat rsa8.pem rsa8.pem > two-keys.pem && cat rsa.pem rsa8.pem > both.pem");
    std::ofstream(folder / "bad-cert.pem") << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    std::ofstream(folder / "unended-key.pem") << "-----BEGIN PRIVATE KEY-----\nMIIB\n";
    std::ofstream(folder / "unended-after-key.pem") << read_file(folder / "ec1.pem") << "-----BEGIN PRIVATE KEY-----\nMIIB\n";
  }
  fs::path operator/(std::string_view name) const { return folder / name; }
};

struct Https : testing::AccountsFixture {
  std::unique_ptr<Certificates> certificates;
  void SetUp() override {
    AccountsFixture::SetUp();
    certificates = std::make_unique<Certificates>(folder / "tls");
  }
};

TEST_F(Https, CertificateAndKeyFilesAreReadWithTheirOwnErrorTexts) {
  const Certificates& c = *certificates;
  struct Case {
    std::string cert, key;
    std::string error;  // empty: accepted; otherwise the text after "could not read the certificate (c, k): "
    bool library_text = false;  // the TLS library's own refusal: `error` is a part of it
    ErrorKind kind = ErrorKind::refusal;  // a file the system can't read is a storage failure
  };
  const std::string missing = (c / "missing.pem").string();
  const Case cases[] = {
      {"rsa.pem", "rsa8.pem", ""},
      {"rsa.pem", "rsa1.pem", ""},
      {"ec.pem", "ec8.pem", ""},
      {"ec.pem", "ec1.pem", ""},
      {"both.pem", "both.pem", ""},
      {"rsa.pem", "unended-after-key.pem", "different key types", true},
      {"ec.pem", "unended-after-key.pem", ""},
      {"rsa.pem", "encrypted.pem", "The private key file contained no keys"},
      {"rsa.pem", "rsa.pem", "The private key file contained no keys"},
      {"rsa.pem", "two-keys.pem", "The private key file containsed multiple keys (it must only contain one)"},
      {"rsa.pem", "unended-key.pem", "failed to parse PEM"},
      {"bad-cert.pem", "unended-key.pem", "failed to parse certificate"},
      {"missing.pem", "also-missing.pem", "failed to read from file `" + missing + "`: No such file or directory", false,
       ErrorKind::storage},
      {"rsa.pem", "ec8.pem", "different key types", true},
      {"rsa.pem", "other-rsa.pem", "key values mismatch", true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.cert + " " + each.key);
    auto loaded = http::load_tls_files(c / each.cert, c / each.key);
    if (each.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded);
    const std::string& text = loaded.error().message;
    const std::string start = "could not read the certificate (" + (c / each.cert).string() + ", " + (c / each.key).string() + "): ";
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    if (each.library_text)
      EXPECT_NE(text.find(each.error), std::string::npos) << text;
    else
      EXPECT_EQ(text.substr(start.size()), each.error);
    EXPECT_EQ(loaded.error().kind, each.kind) << text;
    EXPECT_EQ(loaded.error().status, each.kind == ErrorKind::storage ? 500 : 400) << text;
  }
}

// The chain and key served per handshake (the ACME client's): PEM text that does not scan is
// its sender's to mend (422); the TLS library failing on what the server made or fetched is a
// storage failure naming the step, shown in the library's own words; an empty chain a fault.
TEST_F(Https, ServedCertificateFailuresHaveTheirKindAndStep) {
  const Certificates& c = *certificates;
  const std::string unscanned_key = read_file(c / "unended-key.pem");
  auto unusable = http::certificate_chain(read_file(c / "bad-cert.pem"));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().status, 422);
  EXPECT_EQ(unusable.error().kind, ErrorKind::refusal);
  EXPECT_EQ(unusable.error().message, "failed to parse certificate");
  for (const std::string& key_text : {unscanned_key, read_file(c / "two-keys.pem"), read_file(c / "rsa.pem")}) {
    auto key = http::private_key(key_text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, 422);
    EXPECT_EQ(key.error().kind, ErrorKind::refusal);
  }

  const std::vector<std::string> chain = http::certificate_chain(read_file(c / "rsa.pem")).value();
  const http::PrivateKeyDer key = http::private_key(read_file(c / "rsa8.pem")).value();
  const http::PrivateKeyDer other_key = http::private_key(read_file(c / "other-rsa.pem")).value();
  struct Case {
    std::vector<std::string> chain;
    http::PrivateKeyDer key;
    ErrorKind kind;
    std::string cause_start;  // empty: served
  };
  const Case cases[] = {
      {chain, key, ErrorKind::refusal, ""},
      {{"not a certificate"}, key, ErrorKind::storage, "the TLS library, reading certificate 1 of the chain: "},
      {{chain[0], "not a certificate"}, key, ErrorKind::storage, "the TLS library, reading certificate 2 of the chain: "},
      {chain, {"PRIVATE KEY", "not a key"}, ErrorKind::storage, "the TLS library, reading the private key: "},
      {chain, other_key, ErrorKind::storage, "the TLS library, checking the private key against the certificate: "},
      {{}, key, ErrorKind::fault, ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.cause_start);
    auto served = http::served_certificate(each.chain, each.key);
    if (each.kind == ErrorKind::refusal) {
      EXPECT_TRUE(served) << served.error().message;
      continue;
    }
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind, each.kind);
    EXPECT_EQ(served.error().status, 500);
    if (each.kind == ErrorKind::fault) {
      EXPECT_EQ(served.error().message, "no certificates in the chain");
      continue;
    }
    EXPECT_FALSE(served.error().message.empty());
    EXPECT_EQ(served.error().cause, each.cause_start + served.error().message);
  }
}

// A plain and an HTTPS listener on loopback serving the same router.
struct Listeners {
  asio::io_context runtime{2};
  std::shared_ptr<http::HttpServer> plain, secure;
  std::thread serving;
  Listeners(const AppStatePtr& state, http::TlsSettingsPtr tls, std::optional<fs::path> web_root = std::nullopt) {
    auto router = std::make_shared<const http::Router>(build_router(state, web_root, std::nullopt));
    plain = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
    secure = http::bind_https_server(runtime.get_executor(), "127.0.0.1", 0, std::move(tls)).value();
    asio::co_spawn(runtime, http::serve(plain, router, state), asio::detached);
    asio::co_spawn(runtime, http::serve(secure, router, state), asio::detached);
    serving = std::thread([this] { runtime.run(); });
  }
  ~Listeners() {
    http::request_stop(*plain);
    http::request_stop(*secure);
    serving.join();
  }
};

TEST_F(Https, CurlOverTlsGetsTheAnswersOfPlainHttp) {
  Listeners listeners(state, http::load_tls_files(*certificates / "rsa.pem", *certificates / "rsa8.pem").value());
  const std::string write_out = " -w '|%{http_code}|%{http_version}'";
  const std::string plain = run(fmt::format("curl -s http://127.0.0.1:{}/api/me{}", http::bound_port(*listeners.plain), write_out));
  ASSERT_NE(plain.find("|401|"), std::string::npos) << plain;
  for (std::string versions : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(versions);
    const std::string secure = run(fmt::format("curl -s --http1.1 --cacert '{}' {} https://localhost:{}/api/me{}",
                                               (*certificates / "rsa.pem").string(), versions,
                                               http::bound_port(*listeners.secure), write_out));
    EXPECT_EQ(secure, plain);
  }
  // A client that offers HTTP/2 gets it; one that offers only HTTP/1.1 gets that.
  for (auto [offered, agreed] : {std::pair{"h2,http/1.1", "h2"}, std::pair{"http/1.1", "http/1.1"}}) {
    const std::string said = run(fmt::format("openssl s_client -connect 127.0.0.1:{} -alpn {} </dev/null 2>/dev/null",
                                             http::bound_port(*listeners.secure), offered));
    EXPECT_NE(said.find(fmt::format("ALPN protocol: {}\n", agreed)), std::string::npos) << said;
  }
  const std::string refused_old = run(fmt::format("curl -s -k --tlsv1.1 --tls-max 1.1 https://localhost:{}/api/me -w '%{{http_code}}'",
                                                  http::bound_port(*listeners.secure)));
  EXPECT_EQ(refused_old, "000");
}

TEST_F(Https, CurlOverHttp2GetsTheAnswersOfPlainHttp) {
  const fs::path web = folder / "web";
  fs::create_directories(web);
  std::ofstream(web / "index.html") << "<!doctype html><title>Kestu</title>";
  run(fmt::format("head -c 3000000 /dev/urandom > '{}'", (web / "big.bin").string()));
  run(fmt::format("head -c 3000000 /dev/zero > '{}'", (folder / "too-large.json").string()));
  Listeners listeners(state, http::load_tls_files(*certificates / "rsa.pem", *certificates / "rsa8.pem").value(), web);
  const fs::path body_file = folder / "body.out";
  // Status, content type and a digest of the body; the protocol version separately.
  auto fetch = [&](const std::string& protocol, const std::string& base, const std::string& arguments) {
    return run(fmt::format("curl -s {} --cacert '{}' -o '{}' -w '%{{http_code}}|%{{content_type}}|%{{http_version}}' {} "
                           "&& echo -n '|' && sha256sum < '{}'",
                           protocol, (*certificates / "rsa.pem").string(), body_file.string(), arguments + " " + base,
                           body_file.string()));
  };
  const std::string plain = fmt::format("http://127.0.0.1:{}", http::bound_port(*listeners.plain));
  const std::string secure = fmt::format("https://localhost:{}", http::bound_port(*listeners.secure));
  struct Case {
    std::string name, arguments, path;
    std::string status;
  };
  const std::string json = "-H 'content-type: application/json' ";
  const Case cases[] = {
      {"static file", "", "/index.html", "200"},
      {"large file", "", "/big.bin", "200"},
      {"byte range", "-H 'range: bytes=1000-2000999' ", "/big.bin", "206"},
      {"not modified", "-H 'if-modified-since: Fri, 01 Jan 2100 00:00:00 GMT' ", "/big.bin", "304"},
      {"api with a body", json + "-d '{\"name\":\"nobody\",\"password\":\"secret password\"}' ", "/api/login", "401"},
      {"api with a broken body", json + "-d '{\"name\":' ", "/api/login", "400"},
      {"body over the route's limit", json + "--data-binary @'" + (folder / "too-large.json").string() + "' ",
       "/api/login", "413"},
      {"no such route", "-X DELETE ", "/api/me", "405"},
      {"not signed in", "", "/api/me", "401"},
      {"gated file route", "", "/assets/" + std::string(64, 'a'), "401"},
      {"missing file", "", "/systems/no-such-file.js", "404"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string over_http1 = fetch("--http1.1", plain + each.path, each.arguments);
    const std::string over_http2 = fetch("--http2", secure + each.path, each.arguments);
    ASSERT_EQ(over_http1.substr(0, 4), each.status + "|") << over_http1;
    auto without_version = [](std::string text) {
      auto first = text.find('|'), second = text.find('|', first + 1), third = text.find('|', second + 1);
      return text.substr(0, second) + text.substr(third);
    };
    EXPECT_EQ(without_version(over_http2), without_version(over_http1));
    EXPECT_NE(over_http2.find("|2|"), std::string::npos) << over_http2;
  }
  // HEAD keeps GET's headers and sends no body.
  const std::string head = run(fmt::format("curl -s --http2 --cacert '{}' -I {}/big.bin",
                                           (*certificates / "rsa.pem").string(), secure));
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-length: 3000000"), std::string::npos) << head;
  // Many requests on one connection at once, each answered whole.
  std::string many = fmt::format("curl -s --http2 --cacert '{}' --parallel --parallel-max 50 -w '%{{http_code}} %{{size_download}}\n'",
                                 (*certificates / "rsa.pem").string());
  for (int i = 0; i < 60; ++i) many += fmt::format(" {}/big.bin -o /dev/null", secure);
  const std::string statuses = run(many);
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = statuses.find("200 3000000\n", at)) != std::string::npos; ++at) ++whole;
  EXPECT_EQ(whole, 60u) << statuses;
}

TEST_F(Https, Tls12OffersOnlyForwardSecretAeadCiphersAndNoRenegotiation) {
  for (const char* files : {"rsa", "ec"}) {
    SCOPED_TRACE(files);
    Listeners listeners(state, http::load_tls_files(*certificates / (std::string(files) + ".pem"),
                                                    *certificates / (std::string(files) + "8.pem"))
                                   .value());
    const std::string kind = files == std::string("rsa") ? "RSA" : "ECDSA";
    struct Case {
      std::string offered;  // TLS 1.2 ciphers, or "1.3" for TLS 1.3's defaults
      bool agreed;
    };
    const Case cases[] = {
        {"ECDHE-" + kind + "-AES128-GCM-SHA256", true},
        {"ECDHE-" + kind + "-AES256-GCM-SHA384", true},
        {"ECDHE-" + kind + "-CHACHA20-POLY1305", true},
        {"1.3", true},
        {"AES256-GCM-SHA384", false},      // RSA key exchange: no forward secrecy
        {"AES128-SHA", false},             // CBC with SHA-1
        {"ECDHE-" + kind + "-AES128-SHA", false},  // CBC, even with ECDHE
        {"DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const Case& each : cases) {
      SCOPED_TRACE(each.offered);
      const std::string offer = each.offered == "1.3" ? "-tls1_3" : "-tls1_2 -cipher " + each.offered;
      const std::string said = run(fmt::format("openssl s_client -connect 127.0.0.1:{} {} </dev/null 2>/dev/null",
                                               http::bound_port(*listeners.secure), offer));
      EXPECT_EQ(said.find("Cipher is (NONE)") == std::string::npos && said.find(", Cipher is ") != std::string::npos,
                each.agreed)
          << said;
    }

    // A client that asks to renegotiate a TLS 1.2 connection is refused.
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), http::bound_port(*listeners.secure)});
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket.native_handle());
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_EQ(SSL_renegotiate(ssl), 1);
    ERR_clear_error();
    EXPECT_NE(SSL_do_handshake(ssl), 1);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
}

TEST_F(Https, TheSessionCookieOfASignInOverHttpsIsSecure) {
  Listeners listeners(state, http::load_tls_files(*certificates / "rsa.pem", *certificates / "rsa8.pem").value());
  auto invite = bootstrap_admin(*state);
  ASSERT_TRUE(invite && *invite);
  const std::string token = invite->value().substr(join_path_prefix.size());
  const std::string join = fmt::format(R"({{"token":"{}","password":"secret password"}})", token);
  const std::string login = R"({"name":"Gamemaster","password":"secret password"})";
  const std::string plain = fmt::format("http://127.0.0.1:{}", http::bound_port(*listeners.plain));
  const std::string secure = fmt::format("https://localhost:{}", http::bound_port(*listeners.secure));
  struct Case {
    std::string label, protocol, base, path, body;
    bool secure;
  };
  const Case cases[] = {
      {"join over HTTPS", "--http1.1", secure, "/api/join", join, true},
      {"sign-in over HTTPS", "--http1.1", secure, "/api/login", login, true},
      {"sign-in over HTTP/2", "--http2", secure, "/api/login", login, true},
      {"sign-in over plain HTTP", "--http1.1", plain, "/api/login", login, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.label);
    const std::string head = run(fmt::format("curl -s -o /dev/null -D - {} --cacert '{}' -H 'content-type: application/json' "
                                             "-d '{}' {}{}",
                                             each.protocol, (*certificates / "rsa.pem").string(), each.body, each.base,
                                             each.path));
    auto cookie = head.find("set-cookie: kestu_session=");
    ASSERT_NE(cookie, std::string::npos) << head;
    const std::string line = head.substr(cookie, head.find('\r', cookie) - cookie);
    EXPECT_EQ(line.ends_with("; Secure"), each.secure) << line;
  }
}

TEST_F(Https, WebSocketUpgradesWorkOverTlsAndAreRefusedOverHttp2) {
  Listeners listeners(state, http::load_tls_files(*certificates / "rsa.pem", *certificates / "rsa8.pem").value());
  const std::string handshake =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
      "-H 'Sec-WebSocket-Version: 13'";
  // Over HTTP/1.1 the handshake passes and the member gate answers; over HTTP/2 the route
  // refuses before any header is looked at.
  const std::string over_tls = run(fmt::format("curl -s --http1.1 --cacert '{}' {} https://localhost:{}/ws -w '|%{{http_code}}'",
                                               (*certificates / "rsa.pem").string(), handshake,
                                               http::bound_port(*listeners.secure)));
  EXPECT_EQ(over_tls, R"({"error":"not signed in"}|401)");
  const std::string over_http2 = run(fmt::format("curl -s --http2 --cacert '{}' https://localhost:{}/ws -w '|%{{http_code}}|%{{http_version}}'",
                                                 (*certificates / "rsa.pem").string(), http::bound_port(*listeners.secure)));
  EXPECT_EQ(over_http2, "Request method must be `CONNECT`|405|2");
}

TEST_F(Https, AnHttp2ClientThatSendsNothingIsDroppedAfterTheHeaderLimit) {
  Listeners listeners(state, http::load_tls_files(*certificates / "ec.pem", *certificates / "ec1.pem").value());
  // -quiet keeps the connection open after its input ends, until the server closes it.
  auto started = std::chrono::steady_clock::now();
  run(fmt::format("timeout 60 openssl s_client -quiet -alpn h2 -connect 127.0.0.1:{} </dev/null >/dev/null 2>&1",
                  http::bound_port(*listeners.secure)));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(Https, AClientThatSendsNothingIsDroppedAfterTheHandshakeLimit) {
  Listeners listeners(state, http::load_tls_files(*certificates / "ec.pem", *certificates / "ec1.pem").value());
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), http::bound_port(*listeners.secure)});
  auto started = std::chrono::steady_clock::now();
  std::array<char, 16> sink;
  boost::system::error_code ended;
  asio::read(socket, asio::buffer(sink), ended);  // returns when the server closes
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(ended);
  EXPECT_GE(waited, http::tls_handshake_limit - std::chrono::milliseconds(200));
  EXPECT_LT(waited, http::tls_handshake_limit + std::chrono::seconds(3));
}

TEST_F(Https, AListenerThatCannotStartLeavesItsReasonAsTheStatus) {
  asio::io_context runtime;
  auto taken = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  const std::uint16_t taken_port = http::bound_port(*taken);
  auto router = std::make_shared<const http::Router>(build_router(state, std::nullopt, std::nullopt));
  const fs::path cert = *certificates / "rsa.pem", key = *certificates / "two-keys.pem";
  struct Case {
    FilesPlan plan;
    std::string status;
  };
  const Case cases[] = {
      {FilesPlan{cert, *certificates / "rsa8.pem", taken_port},
       fmt::format("HTTPS isn't running: {}. Something else is using port {}.",
                   std::error_code(EADDRINUSE, std::system_category()).message(), taken_port)},
      {FilesPlan{cert, key, taken_port},
       fmt::format("HTTPS isn't running: could not read the certificate ({}, {}): The private key file containsed "
                   "multiple keys (it must only contain one).",
                   cert.string(), key.string())},
  };
  for (const Case& each : cases) {
    asio::co_spawn(runtime,
                   https_task(each.plan, asio::ip::make_address("127.0.0.1"), state, router, std::make_shared<HttpsHandle>()),
                   asio::detached);
    runtime.run();
    runtime.restart();
    std::shared_lock lock(state->https_status_mutex);
    EXPECT_EQ(state->https_status, each.status);
  }
  EXPECT_EQ(listen_failure_hint(true, false, 443),
            " Ports below 1024 need administrator rights on Linux and macOS: use a port such as 8443, and forward port "
            "443 on your router to it.");
}

}  // namespace
}  // namespace kestu::server
