#pragma once
// Published links: the GM of the running world lists, creates, revokes and rotates the
// secret-token links through which people without an account read that world.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/accounts/callers.hpp"
#include "server/http/handler.hpp"
#include "server/publish/publish_link_rows.hpp"

namespace kestu::server {

struct AppState;

// Every refusal that makes a link unusable says the same, so its holder cannot tell why.
inline constexpr std::string_view link_gone = "this link doesn't work (any more)";
inline constexpr std::size_t max_link_label_chars = 100;

// The body of POST /api/publish.
struct NewLink {
  std::string label;
  std::string reader;
  bool maps = true;
  bool timelines = true;
  bool graph = false;
};

// {"token","world_id","label","reader","maps","timelines","graph","created"} in this order.
void write_publish_link(json::Writer& writer, const PublishLinkRow& link);

// The label trimmed of white space at both ends, 1–100 characters; 400 otherwise.
ApiResult<std::string> checked_link_label(std::string_view label);

boost::asio::awaitable<http::Reply> list_publish_links(AppState& state, http::Request& request,
                                                       const Gm& gm);
boost::asio::awaitable<http::Reply> create_publish_link(AppState& state, http::Request& request,
                                                        const Gm& gm, NewLink wanted);
boost::asio::awaitable<http::Reply> delete_publish_link(AppState& state, http::Request& request,
                                                        const Gm& gm);
boost::asio::awaitable<http::Reply> rotate_publish_link(AppState& state, http::Request& request,
                                                        const Gm& gm);

// Test seam: called by rotation, with the server database held, between finding the link and
// replacing its token.
inline void (*after_rotation_lookup)(Database& db, std::string_view token) = nullptr;

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::NewLink> {
  using T = kestu::server::NewLink;
  static constexpr std::string_view name = "NewLink";
  static constexpr auto fields =
      std::make_tuple(json::required("label", &T::label), json::required("reader", &T::reader),
                      json::field("maps", &T::maps), json::field("timelines", &T::timelines),
                      json::field("graph", &T::graph));
};
