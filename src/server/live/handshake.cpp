#include "server/live/handshake.hpp"

#include "server/http/origin.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace kestu::server {

namespace {

constexpr std::string_view not_get = "Request method must be `GET`";
// WebSocket over HTTP/2 would need an extended CONNECT, which this route doesn't take.
constexpr std::string_view not_connect = "Request method must be `CONNECT`";
constexpr std::string_view no_connection_upgrade = "Connection header did not include 'upgrade'";
constexpr std::string_view no_upgrade_websocket = "`Upgrade` header did not include 'websocket'";
constexpr std::string_view no_key = "`Sec-WebSocket-Key` header missing";
constexpr std::string_view no_version_13 = "`Sec-WebSocket-Version` header did not include '13'";
constexpr std::string_view foreign_origin = "WebSocket request from another site's page";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<http::Response> refuse_handshake(const http::Request& request) {
  if (request.method != "GET") return http::text_response(405, std::string(not_get));
  // Only a stream of an HTTP/2 connection can't be taken over.
  if (!request.can_upgrade) return http::text_response(405, std::string(not_connect));
  auto connection = request.headers.get("connection");
  if (!connection || lower(*connection).find("upgrade") == std::string::npos)
    return http::text_response(400, std::string(no_connection_upgrade));
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || lower(trimmed(*upgrade)) != "websocket") return http::text_response(400, std::string(no_upgrade_websocket));
  if (!request.headers.has("sec-websocket-key")) return http::text_response(400, std::string(no_key));
  auto version = request.headers.get("sec-websocket-version");
  if (!version || trimmed(*version) != "13") return http::text_response(400, std::string(no_version_13));
  // Any page the member has open could reach /ws with the member's cookie; browsers always
  // name the page's site, clients that are no browser send no Origin at all.
  if (http::from_another_origin(request)) return http::text_response(403, std::string(foreign_origin));
  return std::nullopt;
}

}  // namespace kestu::server
