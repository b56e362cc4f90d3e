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

RequestBodies& request_bodies() {
  static RequestBodies bodies;
  return bodies;
}

BodyHold::BodyHold(RequestBodies& all, const ConnectionLimits& limits, BodyOwner whom, BodyBudget* of_connection)
    : bodies(&all), owner(whom), own_bytes(limits.body_own_bytes),
      most(whom.signed_in ? limits.body_budget : std::min(limits.stranger_body_share, limits.stranger_body_budget)),
      strangers_most(limits.stranger_body_budget), connection(of_connection),
      connection_most(limits.connection_body_budget) {}

bool BodyHold::cover(std::uint64_t bytes) {
  if (!bodies) return true;
  std::uint64_t counted = bytes > own_bytes ? bytes - own_bytes : 0;
  std::uint64_t wanted = std::min(counted, most);
  std::uint64_t connection_wanted = connection ? std::min(counted, connection_most) : 0;
  if (wanted <= taken && connection_wanted <= connection_taken) return true;
  std::uint64_t more = wanted > taken ? wanted - taken : 0;
  std::uint64_t connection_more = connection_wanted > connection_taken ? connection_wanted - connection_taken : 0;
  std::lock_guard lock(bodies->mutex);
  if (connection && connection->held + connection_more > connection_most) return false;
  if (owner.signed_in) {
    if (bodies->signed_in + more > most) return false;
    bodies->signed_in += more;
  } else if (more > 0) {
    auto [address, added] = bodies->strangers_by_address.try_emplace(owner.address, 0);
    if (address->second + more > most || bodies->strangers + more > strangers_most) {
      if (address->second == 0) bodies->strangers_by_address.erase(address);
      return false;
    }
    address->second += more;
    bodies->strangers += more;
  }
  if (connection) connection->held += connection_more;
  taken += more;
  connection_taken += connection_more;
  return true;
}

void BodyHold::let_go() {
  if (!bodies || (taken == 0 && connection_taken == 0)) return;
  std::lock_guard lock(bodies->mutex);
  if (connection) connection->held -= std::exchange(connection_taken, 0);
  if (owner.signed_in) {
    bodies->signed_in -= std::exchange(taken, 0);
  } else if (taken > 0) {
    bodies->strangers -= taken;
    auto address = bodies->strangers_by_address.find(owner.address);
    if (address != bodies->strangers_by_address.end() && (address->second -= std::exchange(taken, 0)) == 0)
      bodies->strangers_by_address.erase(address);
  }
}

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
