#include "server/http/connection_loop.hpp"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kestu::server::http {

namespace {

// The origin-form of an absolute-form target ("http://host/a?b" -> "/a?b"), and its authority.
std::pair<std::string_view, std::string_view> split_absolute_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with('/')) return {target, {}};
  std::string scheme = lower_ascii(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return {target, {}};
  std::string_view rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return {"/", rest};
  return {rest.substr(path_start), rest.substr(0, path_start)};
}

}  // namespace

Request to_request(const bhttp::request<ReceivedBody>& message, const tcp::endpoint& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  // An absolute-form target is routed by its path, and its authority stands for the host.
  auto [origin_form, authority] = split_absolute_form(request.target);
  if (!authority.empty()) request.headers.set("host", std::string(authority));
  set_path_and_query(request, origin_form);
  boost::system::error_code ignored;
  request.remote_address = peer.address().to_string(ignored);
  return request;
}

bool has_sound_framing(const bhttp::request<ReceivedBody>& message) {
  std::size_t codings = 0;
  bool chunked_last = false;
  auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = trim_blanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked_last = beast::iequals(coding, "chunked");
    }
  }
  // We decode no transfer coding but chunked, so a list of several is refused too.
  if (codings > 1 || (codings == 1 && (!chunked_last || message.version() < 11))) return false;
  if (message.version() >= 11 && message.count(bhttp::field::host) != 1) return false;
  return true;
}

BodyReadError body_read_error(boost::system::error_code error) {
  if (error == bhttp::error::body_limit) return body_too_large();
  return BodyReadError{false, error.message()};
}

bhttp::response<bhttp::empty_body> head_message(const Response& response, bool keep_alive,
                                                std::optional<std::uint64_t> length) {
  bhttp::response<bhttp::empty_body> message;
  copy_head(response, message);
  message.keep_alive(keep_alive);
  if (length) message.content_length(*length);
  return message;
}

std::shared_ptr<Deadline> watch_connection(tcp::socket& socket) {
  auto deadline = std::make_shared<Deadline>(socket.get_executor());
  deadline->socket = &socket;
  // Sleeping no longer than a transfer wait lasts, a transfer wait that begins while the
  // watcher sleeps never needs to wake it.
  asio::co_spawn(socket.get_executor(), close_socket_at_deadline(deadline, transfer_timeout), asio::detached);
  return deadline;
}

}  // namespace kestu::server::http
