#include "server/http/request_bodies.hpp"

#include <utility>

namespace kestu::server::http {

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

}  // namespace kestu::server::http
