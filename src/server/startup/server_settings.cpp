/*
 * Answers the admin API for the server's settings: what is in effect, a change written to the
 * settings file, and the public address as an outside echo service sees it. A change goes through
 * checks, then a read and rewrite of the file on the blocking pool; the settings in memory stay as
 * they are until a restart. The settings in effect and the HTTPS status are each copied out under
 * their own shared lock, while the file has a mutex that is held across the whole rewrite.
 */
#include "server/startup/server_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/record.hpp"
#include "platform/process.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/http/outbound.hpp"
#include "server/settings/bundle.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

// The texts this API answers.
constexpr std::string_view port_zero_text = "choose a port from 1 to 65535";
constexpr std::string_view not_an_address_text =
    " isn't an IP address (0.0.0.0 for every network, 127.0.0.1 for this computer only)";
constexpr std::string_view files_needs_both_text = "a certificate needs both its file and its key's file";
constexpr std::string_view acme_needs_domain_text =
    "Let's Encrypt needs the domain name players will use (e.g. table.example.com)";
constexpr std::string_view default_public_address_url = "https://api.ipify.org";
constexpr std::chrono::milliseconds public_address_time_limit{8000};
constexpr std::size_t public_address_size_limit = 64 * 1024;
constexpr std::string_view too_large_text = "Maximum file size exceeded";

// A mode other than off counts as on, so mode files without a port gives default_https_port, while
// off or no mode gives no port at all.
std::optional<std::uint16_t> https_port_of(const HttpsFile& https) {
  if (!https.mode || *https.mode == "off") return std::nullopt;
  return https.port.value_or(default_https_port);
}

// Without a stored settings file, the file the next start reads: beside the program.
fs::path path_to_write(const std::optional<ServerSettings>& settings) {
  // Tries the stored path, then config_path, and works out a default only when there are no
  // settings. If the program's own path can't be found, program_file stays empty and
  // default_config_path has to do without it.
  if (settings && settings->settings_path) return *settings->settings_path;
  if (settings) return settings->config_path;
  std::optional<fs::path> program_file;
  if (auto own = platform::own_program_path()) program_file = *own;
  return default_config_path({}, program_file);
}

// ---------------------------------------------------------------------------------------
// The echo service, on the blocking pool.

struct EchoAnswer {
  std::string body;
  std::optional<std::string> failure;  // the client's error text when sending or receiving failed
};

// Has two ways to fail. An error from the call itself goes to the caller through TRY, while a
// transfer that went wrong comes back in failure, which public_address words as a 502 naming the
// host. Status 404, for example, becomes "HTTP status 404".
ApiResult<EchoAnswer> ask_echo_service(const std::string& url) {
  auto exchanged = TRY(http::outbound_exchange(
      {.url = url, .time_limit = public_address_time_limit, .size_limit = public_address_size_limit}));
  EchoAnswer answer;
  // A longer answer fails as one that announces its length beforehand did in libcurl's own check.
  if (exchanged.too_large) answer.failure = std::string(too_large_text);
  else if (exchanged.failure) answer.failure = std::move(exchanged.failure);
  else if (exchanged.status >= 400 && exchanged.status <= 599) answer.failure = fmt::format("HTTP status {}", exchanged.status);
  if (!answer.failure) answer.body = std::move(exchanged.body);
  return answer;
}

// Falls back to the whole text when libcurl can't parse it. The host string is allocated by
// libcurl, so it is copied and then released with curl_free; the unique_ptr releases the handle on
// each way out.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string text(host);
    curl_free(host);
    return text;
  }
  return url;
}

// ---------------------------------------------------------------------------------------
// Handlers

boost::asio::awaitable<http::Reply> get_server_settings(AppState& state, http::Request&, const Admin&) {
  co_return http::json_text_response(200, server_info_text(server_info(state)));
}

boost::asio::awaitable<http::Reply> put_server_settings(AppState& state, http::Request&, const Admin&,
                                                        SettingsChange change) {
  // Port 0 would let the system pick any free port, so nobody could know beforehand where to
  // connect.
  if (change.port == 0) co_return std::unexpected(api_error(400, port_zero_text));
  const std::string bind(shared::trim_white_space(change.bind));
  if (!parse_ip_address(bind)) co_return std::unexpected(api_error(400, fmt::format("\"{}\"{}", bind, not_an_address_text)));

  std::optional<ServerSettings> settings;
  {
    // Copied out under a lock that ends before the first co_await: a shared_mutex must be unlocked
    // by the thread that locked it, and a coroutine may resume on another.
    std::shared_lock lock(state.settings_mutex);
    settings = state.settings_in_effect;
  }
  const fs::path path = path_to_write(settings);
  const bool port_overridden = settings && std::ranges::find(settings->overridden, "port") != settings->overridden.end();
  const bool bind_overridden = settings && std::ranges::find(settings->overridden, "bind") != settings->overridden.end();

  // Held from the read to the end of the write, so two changes at once can't both start from the
  // same old file.
  auto file_guard = co_await state.settings_file_mutex.lock();
  auto written = co_await on_blocking_pool([&]() -> ApiResult<std::pair<std::uint16_t, std::string>> {
    // A file that exists but does not load is left alone: rewriting it from the built-in
    // values would move the data folder and drop [https] at the next start.
    auto read = read_settings_file(path);
    if (!read) return std::unexpected(answered_with_status(std::move(read).error(), 409));
    const ConfigFile file = read->value_or(ConfigFile{});
    // A change without https keeps the file's table. The check on the next line covers that kept
    // table too, so a bad one in the file also answers 400.
    const HttpsFile https = change.https ? *change.https : file.https.value_or(HttpsFile{});
    if (auto problem = https_table_problem(https)) return std::unexpected(api_error(400, *problem));
    const std::string data = file.data.value_or(std::string(default_data));
    // An overridden value is not taken from the change. With port overridden, 8000 in the file and
    // 9000 in the change, the file keeps 8000; the bind address follows the same rule.
    const std::uint16_t port = port_overridden ? file.port.value_or(default_port) : change.port;
    const std::string address = bind_overridden ? file.bind.value_or(std::string(default_bind)) : bind;
    // The data folder and fetch_private_addresses are not part of the change, but are passed on
    // from the file so that the rewrite doesn't lose them.
    auto saved = write_settings_file(path, render_config(port, address, data, https, file.fetch_private_addresses.value_or(false)));
    if (!saved) return std::unexpected(with_text_prefix(std::move(saved).error(), fmt::format("could not write {}: ", path.string())));
    return std::pair{port, address};
  });
  file_guard = {};
  auto [port, address] = CO_TRY(std::move(written));
  named_logger("kestu_server::serverinfo")
      ->info("wrote {} (port {}, bind {}); restart to apply", path.string(), port, address);

  // Still describes the running server, so a changed port shows its old value here until the
  // restart; only the file's path is replaced by the one just written.
  ServerInfo info = server_info(state);
  info.file = path.string();
  co_return http::json_text_response(200, server_info_text(info));
}

boost::asio::awaitable<http::Reply> public_address(AppState&, http::Request&, const Admin&) {
  const std::string url = public_address_url();
  auto asked = co_await on_blocking_pool([&] { return ask_echo_service(url); });
  const EchoAnswer echo = CO_TRY(std::move(asked));
  const std::string host = host_of(url);
  if (echo.failure) co_return std::unexpected(api_error(502, fmt::format("couldn't ask {}: {}", host, *echo.failure)));
  // Bytes from outside are checked before they are treated as text. The trim afterwards lets an
  // answer ending in a line break pass, and the address check turns away anything else, such as an
  // HTML page.
  if (!shared::is_valid_utf8(echo.body))
    co_return std::unexpected(api_error(502, "the answer was not valid UTF-8"));
  const std::string address(shared::trim_white_space(echo.body));
  if (!parse_ip_address(address)) co_return std::unexpected(api_error(502, fmt::format("{} gave no address", host)));
  co_return http::json_response(200, json::Value{{"ip", address}});
}

constexpr GatedRoute server_settings_route_table[] = {
    route<get_server_settings>("GET", "/api/server", Gate::admin),
    route<put_server_settings>("PUT", "/api/server", Gate::admin, Rights::after_input),
    route<public_address>("GET", "/api/server/public", Gate::admin),
};

}  // namespace

// Without settings in effect, port keeps the value ServerInfo starts with and bind shows the
// default. The two locks are taken one after the other, so neither is held while waiting for the
// other.
ServerInfo server_info(AppState& state) {
  std::optional<ServerSettings> settings;
  {
    std::shared_lock lock(state.settings_mutex);
    settings = state.settings_in_effect;
  }
  ServerInfo info;
  info.version = std::string(program_version);
  info.build = std::string(build_id());
  info.data = state.data.string();
  if (settings) {
    info.port = settings->port;
    info.bind = settings->bind.to_string();
    info.https = settings->https;
    if (settings->settings_path) info.file = settings->settings_path->string();
    info.overridden = settings->overridden;
  } else {
    info.bind = std::string(default_bind);
  }
  for (const auto& address : lan_address()) info.lan.push_back(url_host(address));
  info.https_port = https_port_of(info.https);
  {
    std::shared_lock lock(state.https_status_mutex);
    info.https_status = state.https_status;
  }
  return info;
}

// Writes the members in three runs so that the nested https object lands between data and file.
std::string server_info_text(const ServerInfo& info) {
  // Absent values as null throughout; [https] with all six members.
  static constexpr auto head_members =
      std::make_tuple(json::field("version", &ServerInfo::version), json::field("build", &ServerInfo::build),
                      json::field("packaged", &ServerInfo::packaged), json::field("port", &ServerInfo::port),
                      json::field("bind", &ServerInfo::bind), json::field("data", &ServerInfo::data));
  static constexpr auto https_members = https_file_fields({});
  static constexpr auto tail_members =
      std::make_tuple(json::field("file", &ServerInfo::file), json::field("overridden", &ServerInfo::overridden),
                      json::field("lan", &ServerInfo::lan), json::field("httpsPort", &ServerInfo::https_port),
                      json::field("httpsStatus", &ServerInfo::https_status));
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  json::write_members(writer, info, head_members);
  writer.key("https");
  writer.begin_object();
  json::write_members(writer, info.https, https_members);
  writer.end_object();
  json::write_members(writer, info, tail_members);
  writer.end_object();
  return out;
}

// Connecting a UDP socket sends nothing; it makes the system choose a route and with it the local
// address, which is then read back. Each step runs only if the one before succeeded, and a missing
// route, an unspecified address or a loopback address gives nullopt.
std::optional<ip::address> probe_local_address(const ip::udp::endpoint& target, const ip::udp::endpoint& local) {
  boost::asio::io_context context;
  ip::udp::socket socket(context);
  boost::system::error_code failed;
  socket.open(local.protocol(), failed);
  if (!failed) socket.bind(local, failed);
  if (!failed) socket.connect(target, failed);
  if (failed) return std::nullopt;
  auto own = socket.local_endpoint(failed);
  if (failed) return std::nullopt;
  ip::address address = own.address();
  if (address.is_unspecified() || address.is_loopback()) return std::nullopt;
  return address;
}

// Both targets lie in ranges reserved for documentation; as nothing is sent, they only serve to
// pick a route. The result has at most one address per family, IPv4 first, and may be empty.
std::vector<ip::address> lan_address() {
  std::vector<ip::address> found;
  if (auto v4 = probe_local_address({ip::make_address("192.0.2.1"), 9}, {ip::address_v4::any(), 0}))
    found.push_back(*v4);
  if (auto v6 = probe_local_address({ip::make_address("2001:db8::1"), 9}, {ip::address_v6::any(), 0}))
    found.push_back(*v6);
  return found;
}

// An IPv6 address needs brackets in a URL, as its colons would be mistaken for the start of a
// port: ::1 becomes [::1].
std::string url_host(const ip::address& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

bool contains_dot(const std::optional<std::string>& text) { return text && text->find('.') != std::string::npos; }

// Returns nullopt when there is nothing to object to, which with mode off holds whatever the other
// members say. Only the presence of cert and key is checked, the files are not opened. Modes are
// compared exactly, so "Files" is unknown.
std::optional<std::string> https_table_problem(const HttpsFile& https) {
  if (!https.mode || *https.mode == "off") return std::nullopt;
  if (*https.mode == "files") {
    if (!https.cert || !https.key) return std::string(files_needs_both_text);
    return std::nullopt;
  }
  if (*https.mode == "acme") {
    if (!contains_dot(https.domain)) return std::string(acme_needs_domain_text);
    return std::nullopt;
  }
  return fmt::format("unknown HTTPS mode \"{}\"", *https.mode);
}

// A variable that is set but empty counts as unset.
std::string public_address_url() {
  const char* set = std::getenv("KESTU_PUBLIC_ADDRESS_URL");
  return set && *set ? std::string(set) : std::string(default_public_address_url);
}

std::span<const GatedRoute> server_settings_routes() { return server_settings_route_table; }

}  // namespace kestu::server
