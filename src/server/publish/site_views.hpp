#pragma once
// The GM's preview of the running world's wiki and book as one chosen reader sees them:
// GET /api/site/view and GET /api/site/book with the query `as` ("everyone" or a member's id).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

struct SiteQuery {
  std::string as;
};

template <>
struct RouteInput<SiteQuery> {
  static boost::asio::awaitable<std::expected<SiteQuery, http::Response>> read(http::Request& request);
};

boost::asio::awaitable<http::Reply> site_view(AppState& state, http::Request& request, const Gm& gm,
                                              SiteQuery query);
boost::asio::awaitable<http::Reply> site_book(AppState& state, http::Request& request, const Gm& gm,
                                              SiteQuery query);

}  // namespace kestu::server
