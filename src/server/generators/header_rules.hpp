#pragma once
// Where and how a generator's header (its API key) may travel: only with a name and value that
// are sent as they are, only over https:// or to an address on the loopback or a private
// network, and never back in a message.

#include <optional>
#include <string>
#include <string_view>

namespace kestu::server {

struct GenServer;

inline constexpr std::string_view header_not_sendable_text = "a generator's header can't be sent as it is";
inline constexpr std::string_view header_needs_https_text = "a generator's header is only sent over https://";

// Header names (and other ASCII tokens) compare without regard to case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The header name is an HTTP token and not one the client sets itself; the value holds no
// control character other than tab.
bool is_sendable_header(std::string_view name, std::string_view value);

// A numeric address (IPv4 or IPv6, brackets allowed) on the loopback, a private network or a
// link-local one.
bool is_private_address(std::string_view address);

// The host of an http(s) address, without brackets; none when it can't be parsed.
std::optional<std::string> host_of_url(std::string_view url);

// Whether every address the host resolves to is loopback or private ("localhost" is, a host
// that does not resolve is not). Blocking (name resolution).
bool host_is_private(std::string_view host);

// The text with every occurrence of the server's header value replaced by "…". For what
// came from the generator (its answer's words), never for our own text around them: a short
// value would eat into the server's own words.
std::string hide_header_value(std::string text, const GenServer& server);

}  // namespace kestu::server
