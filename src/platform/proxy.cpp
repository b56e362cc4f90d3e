/*
 * Decides between a direct connection and a proxy by reading environment variables through the
 * caller's lookup. The list of direct hosts is consulted first and overrides the rest; then the
 * scheme's own variable is tried, then the general one.
 */
#include "platform/proxy.hpp"

#include <cstdlib>

namespace kestu::platform {

namespace {

std::optional<std::string> first_set(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
  // A variable set to the empty text counts as unset, so the search goes on to the next name.
  for (const char* name : names)
    if (auto value = lookup(name); value && !value->empty()) return value;
  return std::nullopt;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "example.org" and ".example.org" both cover example.org and every name under it.
bool listed(std::string_view no_proxy, std::string_view host) {
  // An IPv6 literal loses its brackets: "[::1]" is compared as "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    // Commas and spaces both separate, so "a, b" yields an empty entry between them, which is
    // skipped below.
    std::size_t end = no_proxy.find_first_of(", ", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (same_text_ignoring_case(host, entry)) return true;
    // The dot before the suffix keeps the match to whole labels. For a.example.org and
    // example.org, index 13 - 11 - 1 = 1 is the dot; for badexample.org, index 2 is a "d", so it
    // does not match.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        same_text_ignoring_case(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, const EnvironmentLookup& lookup) {
  if (auto no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"}); no_proxy && listed(*no_proxy, host))
    return std::nullopt;
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
  else if (scheme == "http") proxy = first_set(lookup, {"http_proxy"});
  // Reached for any other scheme too, and when the scheme's variable is unset or empty.
  if (!proxy) proxy = first_set(lookup, {"all_proxy", "ALL_PROXY"});
  return proxy;
}

}  // namespace kestu::platform
