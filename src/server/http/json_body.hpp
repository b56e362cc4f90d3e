#pragma once
// The typed JSON body of a route: the record T read by the JSON layer's record reader, with
// the request layer's plain-text refusals. The route runner calls it after the route's gate.

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "json/record.hpp"
#include "server/http/handler.hpp"

namespace kestu::server::http {

inline constexpr std::string_view json_shape_refusal = "Failed to deserialize the JSON body into the target type";

// 415, 413 and 400 as read_json_value; 422 "Failed to deserialize the JSON body into the target
// type: {reader message with position}" when the JSON does not fit T (a member missing, of the
// wrong type, or given twice). Members T does not name are ignored.
template <class T>
boost::asio::awaitable<std::expected<T, Response>> read_json(Request& request) {
  auto text = co_await read_json_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  // One read of the text: the tree keeps the positions and repeated members the record
  // reader needs, and its syntax error is the one read_json_value answers.
  json::TextTree tree = json::parse_tree(*text, true);
  if (tree.error) co_return std::unexpected(json_syntax_response(json::syntax_error(tree)));
  auto record = json::read_tree<T>(tree);
  if (!record) co_return std::unexpected(text_response(422, fmt::format("{}: {}", json_shape_refusal, record.error().text())));
  co_return std::move(*record);
}

}  // namespace kestu::server::http
