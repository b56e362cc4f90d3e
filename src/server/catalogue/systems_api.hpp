#pragma once
// GET /api/systems: the game systems the server offers, each with its manifest, its actor
// and item types and whether it takes any type. The Divide Zoravuz runtime is left out.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/writer.hpp"
#include "server/accounts/auth.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/http/handler.hpp"
#include "server/systems/systems.hpp"

namespace kestu::server {

// One system as the listing writes it: the manifest's members in their order (optional ones
// and empty rulesets/takeable left out, `inventory` always), then actor_types, item_types
// and any_type.
void write_system_summary(json::Writer& writer, const GameSystem& system);

// The listing's array for these systems, in their order, runtime systems skipped.
std::string system_listing_text(const std::vector<GameSystemHandle>& systems);

// Answers every signed-in user alike.
boost::asio::awaitable<http::Reply> list_systems_handler(AppState& state, http::Request& request,
                                                         const Account& caller);

// GET /api/systems/{id}/content?ruleset=…: the query is read before the administrator gate
// tests its flag; 404 "no such game system".
struct ContentQuery {
  std::optional<std::string> ruleset;  // given at most once
};
template <>
struct RouteInput<ContentQuery> {
  static boost::asio::awaitable<std::expected<ContentQuery, http::Response>> read(http::Request& request);
};
boost::asio::awaitable<http::Reply> system_content_handler(AppState& state, http::Request& request,
                                                           const Admin& admin, ContentQuery query);

}  // namespace kestu::server
