/*
 * Checks a generator's header before it is sent, tells private addresses and hosts from others,
 * and blanks the header's value out of text. The functions keep no state between calls. Address
 * checks end in the two byte tests: is_private_address parses numeric text and picks one by
 * family, and host_is_private hands it first the host as given, then the addresses the resolver
 * returns. Text that is no address, and a host that doesn't resolve, count as not private.
 */
#include "server/generators/header_rules.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "server/generators/gen_config.hpp"

namespace kestu::server {

namespace {

// A colon, a blank or a line end is refused, so a name can't end early in the "Name: value" line
// built from it.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers the MCP client writes itself (or the HTTP layer does): a second copy would confuse
// the server or split the request.
constexpr std::array client_headers{std::string_view("Content-Type"),      std::string_view("Accept"),
                                    std::string_view("MCP-Protocol-Version"), std::string_view("Mcp-Session-Id"),
                                    std::string_view("Host"),              std::string_view("Content-Length"),
                                    std::string_view("Transfer-Encoding"), std::string_view("Connection")};

bool is_private_v4(const std::uint8_t* a) {
  // The mask keeps the upper four bits, which takes in 172.16 to 172.31: 20 & 0xF0 is 16 and
  // passes, 32 & 0xF0 is 32 and doesn't.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool is_private_v6(const std::uint8_t* a) {
  static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, loopback, 16) == 0) return true;
  if (std::memcmp(a, mapped, 12) == 0) return is_private_v4(a + 12);
  // 0xFE lets both fc and fd through; 0xC0 keeps the top two bits, so fe80 to febf pass and fec0
  // doesn't.
  return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);  // unique local, link-local
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, is_token_char)) return false;
  if (std::ranges::any_of(client_headers, [&](std::string_view own) { return equal_ignoring_case(own, name); }))
    return false;
  return std::ranges::none_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool is_private_address(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  // inet_pton needs a terminating null, which a string_view doesn't promise.
  std::string text(address);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return is_private_v4(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return is_private_v6(bytes);
  return false;
}

std::optional<std::string> host_of_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::nullopt;
  std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

bool host_is_private(std::string_view host) {
  if (is_private_address(host)) return true;
  std::string name(host);
  if (equal_ignoring_case(name, "localhost")) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool all_private = true;
  for (addrinfo* at = found; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = at->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
    if (!::inet_ntop(at->ai_family, raw, text, sizeof text) || !is_private_address(text)) all_private = false;
  }
  ::freeaddrinfo(found);
  return all_private;
}

std::string hide_header_value(std::string text, const GenServer& server) {
  // An empty value would be found at every position, so it is turned away before the search.
  if (!server.header_value || server.header_value->empty()) return text;
  const std::string& secret = *server.header_value;
  // "…" takes three bytes in UTF-8, and the search goes on behind them, so inserted text is never
  // searched again. With the value "ab", "xabab" becomes "x…ab", and the next search starts at 4.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "…");
  return text;
}

}  // namespace kestu::server
