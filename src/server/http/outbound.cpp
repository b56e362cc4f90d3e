/*
 * Runs one blocking HTTP exchange per call through libcurl and can keep it away from local
 * addresses. The exchange settles the proxy first, because that decides where addresses are
 * judged: with no proxy, each socket is checked as it opens; with one, the target's name is
 * resolved and checked before libcurl starts. The callbacks share one Transfer on the caller's
 * stack, record there why they ended the exchange, and tell libcurl to break off through their
 * return values. The address tests reduce IPv4 carried in IPv6 to plain IPv4 before comparing.
 */
#include "server/http/outbound.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/proxy.hpp"

namespace kestu::server::http {

namespace {

namespace ip = boost::asio::ip;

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
  // Both forms keep the IPv4 address in the last four bytes, so one return serves them:
  // 64:ff9b::7f00:1 yields 127.0.0.1.
  if (!v6.is_v4_mapped() && !std::equal(nat64.begin(), nat64.end(), bytes.begin())) return std::nullopt;
  return ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

// Copies the raw socket address into a typed struct rather than casting the pointer, which avoids
// alignment and aliasing trouble. A family other than IPv4 or IPv6 gives none, and the callers
// here count that as refused.
std::optional<ip::address> address_of(int family, const void* socket_address) {
  if (family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, socket_address, sizeof in);
    // The integer constructor wants host byte order; the IPv6 bytes below are already in the order
    // address_v6 takes.
    return ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, socket_address, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

// Through a proxy the client connects to the proxy alone, so the target's own addresses are
// judged here instead: every address the name resolves to must be public.
void check_target_host(const std::string& host, OutboundAnswer& answer) {
  // getaddrinfo takes an IPv6 literal without its brackets: "[::1]" becomes "::1".
  std::string name = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  // One socket type keeps the list from repeating each address for stream, datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    answer.failure = fmt::format("Could not resolve host: {}", name);
    return;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    std::optional<ip::address> address = address_of(entry->ai_family, entry->ai_addr);
    // A single local address among several refuses the whole name, since the proxy may pick
    // whichever it likes.
    if (!address || is_local_address(*address)) {
      answer.address_refused = true;
      return;
    }
  }
}

// What the libcurl callbacks reach through their context pointer. It refers to the request without
// copying it, so both must outlive curl_easy_perform.
struct Transfer {
  const OutboundRequest& request;
  CURL* curl;
  bool check_addresses = false;
  OutboundAnswer answer{};
};

// Judges the very address libcurl is about to connect to, not the name, so a second lookup with
// another result cannot slip between check and connection. CURL_SOCKET_BAD makes this connection
// attempt fail.
curl_socket_t open_checked_socket(void* context, curlsocktype purpose, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer.check_addresses) {
    std::optional<ip::address> target = address_of(address->family, &address->addr);
    if (!target || is_local_address(*target)) {
      transfer.answer.address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t take_head_line(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.request.on_head_line(std::string_view(data, size * count));
  return size * count;
}

// Any return other than the piece's size makes libcurl end the transfer with a write error; that
// is how `stop` and the size limit break off. Pieces the caller has taken never reach the body, so
// they do not count against the limit.
std::size_t take_body_piece(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const std::string_view piece(data, size * count);
  if (transfer.request.on_body) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    switch (transfer.request.on_body(piece, status)) {
      case BodyStep::stop: return 0;
      case BodyStep::taken: return piece.size();
      case BodyStep::keep: break;
    }
  }
  // A piece that would pass the limit is dropped whole: with a limit of 10 and 8 bytes kept, 2
  // more are accepted, while 3 more set too_large and leave the body at 8.
  if (transfer.request.size_limit && transfer.answer.body.size() + piece.size() > *transfer.request.size_limit) {
    transfer.answer.too_large = true;
    return 0;
  }
  transfer.answer.body.append(piece);
  return piece.size();
}

int check_before_sending(void* context, char* primary_ip, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (primary_ip && transfer.request.before_sending(primary_ip)) return CURL_PREREQFUNC_OK;
  transfer.answer.address_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Nonzero aborts the transfer. libcurl calls this from time to time on the exchange's own thread,
// so a stop takes effect at the next call, and the flag must outlive the exchange.
int check_stop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// libcurl allocates the text, so it is copied and released with curl_free here.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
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

bool is_local_network_address(const ip::address& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  // This must come before the IPv6 ranges: a mapped public address is then judged by its IPv4 part
  // alone, and a mapped private one is still caught.
  if (auto v4 = carried_v4(v6)) return is_local_v4(*v4);
  const auto bytes = v6.to_bytes();
  bool first_twelve_zero = true;
  for (int i = 0; i < 12; ++i) first_twelve_zero = first_twelve_zero && bytes[i] == 0;
  // The compatible form counts as local whatever IPv4 address it holds.
  if (first_twelve_zero) return true;  // ::, ::1 and the old IPv4-compatible form ::a.b.c.d
  if ((bytes[0] & 0xfe) == 0xfc) return true;                       // unique local fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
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
      // For an IPv4 interface only the first four entries of `bytes` are compared.
      if (std::equal(v4.begin(), v4.end(), mine.bytes.begin())) return true;
    } else if (judged.is_v6() && mine.is_v6 && judged.to_v6().to_bytes() == mine.bytes) {
      return true;
    }
  }
  return false;
}

bool is_local_address(const ip::address& address) {
  return is_local_network_address(address) || is_own_address(address, platform::own_interface_addresses());
}

ApiResult<OutboundAnswer> outbound_exchange(const OutboundRequest& request) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return std::unexpected(storage_failure(500, outbound_client_failed_text, "libcurl: curl_easy_init gave no handle"));
  CURL* c = curl.get();
  Transfer transfer{request, c};

  std::optional<std::string> proxy = request.proxy;
  if (request.refuse_local_addresses) {
    auto parts = url_parts(request.url);
    // An unset proxy is settled here and becomes "" when the environment names none. Passing that
    // on stops libcurl from looking up a proxy itself and choosing differently from the check.
    if (parts && !proxy) proxy = platform::proxy_for(parts->scheme, parts->host).value_or("");
    // With a proxy the socket leads to the proxy, which may well be on the local network, so the
    // socket check applies only to direct connections.
    transfer.check_addresses = !proxy || proxy->empty();
    if (parts && proxy && !proxy->empty()) {
      check_target_host(parts->host, transfer.answer);
      if (transfer.answer.failure || transfer.answer.address_refused) return std::move(transfer.answer);
    }
  }

  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // libcurl does not copy the header list, the blob or the POST body, so these locals and the
  // request must stay in place until curl_easy_perform returns.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  curl_blob roots{};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.protocols) curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols->c_str());
  if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  if (request.time_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  if (request.connect_limit.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (request.trusted_roots) {
    roots = curl_blob{const_cast<char*>(request.trusted_roots->data()), request.trusted_roots->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  }
  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Any method other than HEAD and POST is sent as libcurl's default, GET.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.refuse_local_addresses) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (request.on_head_line) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, take_head_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.before_sending) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_before_sending);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  }
  if (request.stop) {
    // libcurl leaves the progress callback uncalled unless NOPROGRESS is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, request.stop);
  }

  const CURLcode done = curl_easy_perform(c);
  // The error buffer holds the more specific text but may stay empty, so the code's general
  // description stands in.
  if (done != CURLE_OK) transfer.answer.failure = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(done));
  // Read after a failure too, so an exchange broken off in its body still reports the status
  // received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  char* location = nullptr;
  // The text belongs to the handle and is copied before the handle is cleaned up.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) transfer.answer.redirect_url = location;
  // A member is not moved implicitly on return, so without std::move the body would be copied.
  return std::move(transfer.answer);
}

}  // namespace kestu::server::http
