#include "server/mcp/fetch_limited.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/proxy.hpp"
#include "server/http/reason_phrase.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

namespace ip = boost::asio::ip;
using FetchResult = std::expected<std::string, std::string>;

constexpr std::string_view too_many_redirects_text = "Maximum ({}) redirects followed";
constexpr std::string_view redirect_scheme_text = "a redirect led to an address that is not http(s)";
constexpr std::string_view timed_out_text = "Operation timed out";
constexpr std::string_view client_failed_text = "could not start the HTTP client";

std::string too_large_text() { return fmt::format("it's larger than {} MB", fetch_size_limit / (1024 * 1024)); }
std::string failed(std::string_view reason) { return fmt::format("{}{}", fetch_failed_prefix, reason); }

bool in_v4_block(std::uint32_t address, std::uint32_t block, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == block;
}

bool is_local_v4(const ip::address_v4& address) {
  std::uint32_t value = address.to_uint();
  struct Block {
    std::uint32_t start;
    int prefix;
  };
  static constexpr std::array<Block, 8> blocks{{
      {0x00000000, 8},   // unspecified, "this network"
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 4},   // multicast
  }};
  for (const Block& block : blocks)
    if (in_v4_block(value, block.start, block.prefix)) return true;
  return false;
}

// The IPv4 address an IPv6 one carries in its mapped (::ffff:a.b.c.d) or NAT64
// (64:ff9b::a.b.c.d) form: a connection there reaches that IPv4 address.
std::optional<ip::address_v4> carried_v4(const ip::address_v6& v6) {
  const auto bytes = v6.to_bytes();
  static constexpr std::array<unsigned char, 12> nat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!v6.is_v4_mapped() && !std::equal(nat64.begin(), nat64.end(), bytes.begin())) return std::nullopt;
  return ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

// ---------------------------------------------------------------------------------------
// One hop of a download: a single request, redirects not followed by the client.

struct Hop {
  bool check_addresses = true;   // judge each connection's address
  bool refused_address = false;  // a connection was refused for its address
  long status = 0;
  std::string reason;
  bool head_done = false;  // a final (non-1xx) head has arrived
  bool too_large = false;
  std::string body;
};

curl_socket_t open_checked_socket(void* context, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(context);
  if (purpose == CURLSOCKTYPE_IPCXN && hop.check_addresses) {
    std::optional<ip::address> target;
    if (address->family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &address->addr, sizeof in);
      target = ip::address_v4(ntohl(in.sin_addr.s_addr));
    } else if (address->family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &address->addr, sizeof in6);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
      target = ip::address_v6(bytes);
    }
    if (!target || is_refused_fetch_address(*target)) {
      hop.refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t read_head_line(char* data, std::size_t size, std::size_t count, void* context) {
  auto& hop = *static_cast<Hop*>(context);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found"; HTTP/2 has no reason phrase.
    hop.head_done = false;
    std::size_t code_start = line.find(' ');
    std::size_t reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    hop.reason = reason_start == std::string_view::npos ? std::string() : std::string(line.substr(reason_start + 1));
    hop.status = 0;
    if (code_start != std::string_view::npos)
      for (char c : line.substr(code_start + 1, 3)) hop.status = hop.status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  } else if (line.empty() && hop.status >= 200) {
    hop.head_done = true;
  }
  return size * count;
}

std::size_t take_body_piece(char* data, std::size_t size, std::size_t count, void* context) {
  auto& hop = *static_cast<Hop*>(context);
  std::size_t length = size * count;
  if (hop.status < 200 || hop.status > 299) return 0;  // an error or redirect body is not wanted
  if (hop.body.size() + length > fetch_size_limit) {
    hop.too_large = true;
    return 0;
  }
  hop.body.append(data, length);
  return length;
}

std::string standard_reason(long status) {
  return std::string(http::standard_reason_phrase(status).value_or("Unknown Status"));
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::optional<UrlParts> parts_of(std::string_view url) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return UrlParts{*scheme, *host, *port};
}

// The redirect's target resolved against the address that answered it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  return url_part(handle.get(), CURLUPART_URL);
}

// Through a proxy the client connects to the proxy alone, so the target's own addresses are
// judged here instead: every address the name resolves to must be public.
std::optional<std::string> check_target_host(const std::string& host) {
  std::string name = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); code != 0)
    return fmt::format("Could not resolve host: {}", name);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    std::optional<ip::address> address;
    if (entry->ai_family == AF_INET)
      address = ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
    else if (entry->ai_family == AF_INET6) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr.s6_addr, bytes.size());
      address = ip::address_v6(bytes);
    }
    if (!address || is_refused_fetch_address(*address)) return std::string(fetch_local_address_text);
  }
  return std::nullopt;
}

}  // namespace

bool is_local_network_address(const ip::address& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  if (auto v4 = carried_v4(v6)) return is_local_v4(*v4);
  const auto bytes = v6.to_bytes();
  bool first_twelve_zero = true;
  for (int i = 0; i < 12; ++i) first_twelve_zero = first_twelve_zero && bytes[i] == 0;
  if (first_twelve_zero) return true;  // ::, ::1 and the old IPv4-compatible form ::a.b.c.d
  if ((bytes[0] & 0xfe) == 0xfc) return true;                       // unique local fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;   // link-local fe80::/10
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return true;   // site-local fec0::/10
  if (bytes[0] == 0xff) return true;                                // multicast
  return false;
}

bool is_own_address(const ip::address& address, std::span<const platform::InterfaceAddress> own) {
  ip::address judged = address;
  if (address.is_v6())
    if (auto v4 = carried_v4(address.to_v6())) judged = *v4;
  for (const platform::InterfaceAddress& mine : own) {
    if (judged.is_v4() && !mine.is_v6) {
      const auto v4 = judged.to_v4().to_bytes();
      if (std::equal(v4.begin(), v4.end(), mine.bytes.begin())) return true;
    } else if (judged.is_v6() && mine.is_v6 && judged.to_v6().to_bytes() == mine.bytes) {
      return true;
    }
  }
  return false;
}

bool is_refused_fetch_address(const ip::address& address) {
  return is_local_network_address(address) || is_own_address(address, platform::own_interface_addresses());
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parts = parts_of(url);
  if (!parts) return std::nullopt;
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

FetchResult fetch_limited_blocking(const std::string& url, const FetchPolicy& policy) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(std::string(fetch_scheme_text));
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + policy.time_limit;

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string(client_failed_text));

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto parts = parts_of(current);
    if (!parts) return std::unexpected(failed(fmt::format("URL rejected: Malformed input to a URL function")));
    if (parts->scheme != "http" && parts->scheme != "https") return std::unexpected(failed(redirect_scheme_text));

    Hop hop;
    const bool trusted = policy.trusted_origin &&
                         *policy.trusted_origin == fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
    const bool checked = !policy.allow_private_addresses && !trusted;
    std::optional<std::string> proxy = platform::proxy_for(parts->scheme, parts->host);
    hop.check_addresses = checked && !proxy;
    if (checked && proxy)
      if (auto refusal = check_target_host(parts->host)) return std::unexpected(failed(*refusal));

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return std::unexpected(failed(timed_out_text));

    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_head_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_body_piece);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    const CURLcode done = curl_easy_perform(handle);
    auto client_error = [&] { return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(done)); };

    if (hop.too_large) return std::unexpected(too_large_text());
    if (!hop.head_done) {
      if (hop.refused_address) return std::unexpected(failed(fetch_local_address_text));
      return std::unexpected(failed(done == CURLE_OK ? std::string("no answer") : client_error()));
    }
    if (hop.status >= 300 && hop.status <= 399) {
      char* location = nullptr;
      std::optional<std::string> next;
      if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        next = resolve_location(current, location);
      if (next) {
        if (redirects == fetch_redirect_limit)
          return std::unexpected(failed(fmt::format(fmt::runtime(too_many_redirects_text), fetch_redirect_limit)));
        current = std::move(*next);
        continue;
      }
    }
    if (hop.status < 200 || hop.status > 299) {
      std::string reason = hop.reason.empty() ? standard_reason(hop.status) : hop.reason;
      return std::unexpected(failed(fmt::format("{} {}", hop.status, reason)));
    }
    if (done != CURLE_OK) return std::unexpected(client_error());  // broken off while the body streamed
    return std::move(hop.body);
  }
}

FetchPolicy fetch_policy_in_effect(AppState& state) {
  std::shared_lock lock(state.settings_mutex);
  return FetchPolicy{.allow_private_addresses =
                         state.settings_in_effect && state.settings_in_effect->fetch_private_addresses};
}

boost::asio::awaitable<FetchResult> fetch_limited(std::string url, FetchPolicy policy) {
  // A download may wait minutes: it gets a thread of its own so the runtime's workers and the
  // blocking pool never wait for a slow server.
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(FetchResult)>(
      [](auto handler, std::string url, FetchPolicy policy) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work), url = std::move(url),
                     policy = std::move(policy)]() mutable {
          FetchResult result = fetch_limited_blocking(url, policy);
          auto executor = work.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          work.reset();
        }).detach();
      },
      boost::asio::use_awaitable, std::move(url), std::move(policy));
}

}  // namespace kestu::server
