#pragma once
// The server-settings API: the administrator reads the settings in effect with the addresses
// players can reach this computer under, rewrites the settings file for the next start, and
// asks an outside echo service for the public address.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "server/accounts/gated_route.hpp"
#include "server/settings/config.hpp"

namespace kestu::server {

struct AppState;

// The answer of GET and PUT /api/server.
struct ServerInfo {
  std::string version;
  std::string build;
  bool packaged = true;
  std::uint16_t port = default_port;
  std::string bind;
  std::string data;
  HttpsFile https;
  std::optional<std::string> file;
  std::vector<std::string> overridden;
  std::vector<std::string> lan;
  std::optional<std::uint16_t> https_port;
  std::optional<std::string> https_status;
};

// The body of PUT /api/server.
struct SettingsChange {
  std::uint16_t port = 0;
  std::string bind;
  std::optional<HttpsFile> https;
};

// The settings in effect (the built-in values when none are stored), the LAN addresses and
// the HTTPS status.
ServerInfo server_info(AppState& state);
// The JSON text of `info`.
std::string server_info_text(const ServerInfo& info);

// The local address the system would use to reach `target` from a socket bound to `local`;
// none for loopback, unspecified addresses and any failure. Sends nothing.
std::optional<boost::asio::ip::address> probe_local_address(const boost::asio::ip::udp::endpoint& target,
                                                            const boost::asio::ip::udp::endpoint& local);
// At most one IPv4 address, then at most one IPv6 address of this computer.
std::vector<boost::asio::ip::address> lan_address();
// The address as a URL writes its host: an IPv6 address in square brackets.
std::string url_host(const boost::asio::ip::address& address);

bool contains_dot(const std::optional<std::string>& text);

// Checks an [https] table as the settings API accepts it; the failure is the 400 message.
std::optional<std::string> https_table_problem(const HttpsFile& https);

// The echo service asked for the public address: KESTU_PUBLIC_ADDRESS_URL, else a public
// service over HTTPS.
std::string public_address_url();

// GET /api/server, PUT /api/server and GET /api/server/public, each for administrators.
std::span<const GatedRoute> server_settings_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::SettingsChange> {
  using T = kestu::server::SettingsChange;
  static constexpr std::string_view name = "SettingsChange";
  static constexpr auto fields = std::make_tuple(json::required("port", &T::port), json::required("bind", &T::bind),
                                                 json::field("https", &T::https));
};
