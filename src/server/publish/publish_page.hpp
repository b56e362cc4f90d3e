#pragma once
// The reader page of a published link, /p/{token}/, and the stored pictures it shows under
// /p/{token}/assets/{hash}. The token is the only credential and is looked up on every request.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/handler.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct AppState;

inline constexpr std::string_view web_client_missing = "the web client isn't installed";

// The content hashes (lower case) the documents show: every 64 lower-case hexadecimal digits
// that follow "asset:" or "/assets/" in a text of their data.
std::set<std::string, std::less<>> shown_asset_hashes(const std::vector<Document>& docs);

// GET /p/{*path}, with the location of publish.html (none without a web client).
boost::asio::awaitable<http::Reply> serve_publish_page(AppState& state, http::Request& request,
                                                       std::optional<std::filesystem::path> page);

// The route, registered by the router because it needs the web client's folder.
inline constexpr std::string_view publish_page_route = "/p/{*path}";

}  // namespace kestu::server
