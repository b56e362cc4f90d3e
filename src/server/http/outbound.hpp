#pragma once
// Requests this server makes to others (an ACME authority, generator servers, downloads of
// links, the public-address echo), one exchange per call through libcurl. The exchange blocks
// the calling thread: callers run it on the blocking pool or on a thread of their own. Each
// caller sets its own limits: the time for the whole exchange and for connecting, the
// protocols allowed, the body bytes kept, and whether addresses of this computer and its local
// network may be reached.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/interfaces.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server::http {

inline constexpr std::string_view outbound_client_failed_text = "could not start the HTTP client";

// What a body callback does with a piece: the client keeps it in the answer's body (within the
// size limit), the caller has taken it itself, or the exchange ends here.
enum class BodyStep { keep, taken, stop };

struct OutboundRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value", in sending order
  std::string body{};                  // sent with "POST"
  // libcurl's protocol list ("https", "http,https"); none: every protocol libcurl has.
  std::optional<std::string> protocols{};
  std::chrono::milliseconds time_limit{0};     // the whole exchange; zero: no limit
  std::chrono::milliseconds connect_limit{0};  // zero: libcurl's own
  // Body bytes kept; one more ends the exchange with `too_large`.
  std::optional<std::size_t> size_limit{};
  // Addresses of this computer and its local network (is_local_address) are not reached: every
  // connection's address is checked as it opens, and through a proxy every address the
  // target's name resolves to.
  bool refuse_local_addresses = false;
  // The proxy ("" for none); unset: from the environment (decided here when local addresses
  // are refused, so that the check knows whether a proxy stands between).
  std::optional<std::string> proxy{};
  // PEM text of the roots trusted in place of the system's.
  std::optional<std::string_view> trusted_roots{};
  std::optional<std::string> user_agent{};
  const std::atomic<bool>* stop = nullptr;  // ends the exchange once set
  // Each head line as it arrives, line end included: status lines, fields, the blank line.
  std::function<void(std::string_view line)> on_head_line{};
  // Each piece of the body with the answer's status; unset: every piece is kept.
  std::function<BodyStep(std::string_view piece, long status)> on_body{};
  // Once connected, before anything is sent, with the address connected to ("127.0.0.1",
  // "::1"); false ends the exchange with `address_refused`.
  std::function<bool(std::string_view address)> before_sending{};
};

struct OutboundAnswer {
  long status = 0;  // of the last head; zero when none came
  std::string body;
  bool too_large = false;
  bool address_refused = false;
  std::optional<std::string> redirect_url;  // where a redirect leads (it is never followed)
  // libcurl's text when the exchange broke off (stopped, refused or too large included).
  std::optional<std::string> failure;
};

// One exchange; an error only when libcurl cannot start one: a storage failure (500,
// outbound_client_failed_text) whose cause names libcurl, as a failing library is.
ApiResult<OutboundAnswer> outbound_exchange(const OutboundRequest& request);

// Scheme, host (lower case, IPv6 in brackets) and port (the scheme's default filled in) of an
// address; none when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
std::optional<UrlParts> url_parts(std::string_view url);

// Loopback, private, link-local, shared (100.64/10), unspecified and multicast addresses, IPv4
// and IPv6, with IPv4 inside IPv6 (mapped, compatible, NAT64) judged as IPv4.
bool is_local_network_address(const boost::asio::ip::address& address);

// Whether `address` is one of `own`, this computer's interface addresses: a server of this
// computer listening on every address answers there too, on a public-range address as well.
// IPv4 inside IPv6 (mapped, NAT64) is judged as IPv4.
bool is_own_address(const boost::asio::ip::address& address, std::span<const platform::InterfaceAddress> own);

// The addresses `refuse_local_addresses` keeps out: the local network's and this computer's
// own (its interfaces as they are now).
bool is_local_address(const boost::asio::ip::address& address);

}  // namespace kestu::server::http
