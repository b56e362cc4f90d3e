#include "server/http/origin.hpp"

#include <string>
#include <string_view>

#include "server/http/header_text.hpp"

namespace kestu::server::http {

namespace {

// The host and port an Origin names ("scheme://host[:port]"), lower-cased; the default port
// of the scheme is left out, as a Host header leaves it out.
std::string origin_authority(std::string_view origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return lower_ascii(origin);
  std::string scheme = lower_ascii(origin.substr(0, scheme_end));
  std::string authority = lower_ascii(origin.substr(scheme_end + 3));
  if (auto slash = authority.find('/'); slash != std::string::npos) authority.erase(slash);
  std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) authority.erase(authority.size() - default_port.size());
  return authority;
}

std::string host_authority(std::string_view host) {
  std::string authority = lower_ascii(trim_blanks(host));
  if (authority.ends_with(":80")) authority.resize(authority.size() - 3);
  return authority;
}

}  // namespace

bool from_another_origin(const Request& request) {
  auto origin = request.headers.get("origin");
  if (!origin) return false;
  auto host = request.headers.get("host");
  return !host || origin_authority(trim_blanks(*origin)) != host_authority(*host);
}

}  // namespace kestu::server::http
