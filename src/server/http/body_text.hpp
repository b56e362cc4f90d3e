#pragma once
// The request body read in place, for a handler that only looks at it: a large upload is then
// held once, in request.body, rather than copied out as read_body does.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/handler.hpp"

namespace kestu::server::http {

// As read_body, with the same refusals; the text stays in request.body and lives as long
// as the request.
boost::asio::awaitable<std::expected<std::string_view, Response>> read_body_text(Request& request);

}  // namespace kestu::server::http
