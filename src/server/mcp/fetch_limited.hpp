#pragma once
// Downloads of one http(s) address into memory, for AI uploads and generator results that
// arrive as links. Each download runs on a thread of its own, bounded in size, time and
// redirects. Addresses on this computer or its local network are refused unless allowed:
// every connection's real address is checked (redirects included), so neither a host name
// nor a redirect can reach them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestu::server {

struct AppState;

inline constexpr std::size_t fetch_size_limit = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds fetch_time_limit = std::chrono::seconds(300);
inline constexpr int fetch_redirect_limit = 10;

inline constexpr std::string_view fetch_scheme_text = "url must be http(s)";
inline constexpr std::string_view fetch_failed_prefix = "couldn't fetch it: ";
inline constexpr std::string_view fetch_local_address_text = "that address is on this computer or its local network";

struct FetchPolicy {
  // The settings file's `fetch_private_addresses`.
  bool allow_private_addresses = false;
  // An origin ("scheme://host:port", as origin_of gives it) whose connections may reach private
  // addresses even when the setting is off: a generator's own server, for example.
  std::optional<std::string> trusted_origin{};
  // Shortened by tests only.
  std::chrono::milliseconds time_limit = fetch_time_limit;
};

// The policy the settings in effect give: private addresses as `fetch_private_addresses` says.
FetchPolicy fetch_policy_in_effect(AppState& state);

// The body of `url`, or the failure text. Waits on a thread of its own; holds no lock.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_limited(std::string url, FetchPolicy policy = {});

// The same, blocking the calling thread.
std::expected<std::string, std::string> fetch_limited_blocking(const std::string& url, const FetchPolicy& policy);

// "scheme://host:port" of an address, lower case, with the scheme's default port filled in;
// none when it does not parse.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace kestu::server
