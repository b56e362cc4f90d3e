/*
 * Keeps the books on memory held by request bodies and decides who gets room when a budget runs
 * short. A BodyHold grows through cover, shrinks through shrink_to and returns everything through
 * let_go. The shared totals change only under the RequestBodies mutex, and they must stay equal to
 * the sums of what the holds have taken. A signed-in user's hold can lose its room to another
 * user's at any time, which it learns from its cut flag.
 */
#include "server/http/request_bodies.hpp"

#include <utility>

namespace kestu::server::http {

// A function-local static is built once, on first use, even when threads race to it.
RequestBodies& request_bodies() {
  static RequestBodies bodies;
  return bodies;
}

namespace {

// Takes a hold's room back for others: the hold is cut and counts nothing more.
void cut_hold(RequestBodies& bodies, UserBodies& user, BodyHold& hold) {
  hold.cut = true;
  // Both totals need the old amount, so taken is zeroed only with the second subtraction.
  bodies.signed_in -= hold.taken;
  user.held -= hold.taken.exchange(0);
  std::erase(user.holds, &hold);
}

// Makes `needed` bytes of room in the signed-in budget for `asking`, who stays within `share`,
// from the bodies of users past that share, the largest holder's largest body first. False,
// cutting nothing, when those bodies hold too little.
bool make_room(RequestBodies& bodies, const std::string& asking, std::uint64_t share, std::uint64_t needed) {
  std::vector<UserBodies*> over;
  std::uint64_t held = 0;
  for (auto& [id, user] : bodies.users) {
    if (id == asking || user.held <= share) continue;
    over.push_back(&user);
    held += user.held;
  }
  if (held < needed) return false;
  // The largest holder is looked up anew each round, since every cut lowers someone's total. The
  // check above ensures that the holds suffice.
  for (std::uint64_t freed = 0; freed < needed;) {
    UserBodies* largest = *std::max_element(over.begin(), over.end(),
                                            [](const UserBodies* a, const UserBodies* b) { return a->held < b->held; });
    BodyHold* body = *std::max_element(largest->holds.begin(), largest->holds.end(),
                                       [](const BodyHold* a, const BodyHold* b) { return a->taken < b->taken; });
    freed += body->taken;
    cut_hold(bodies, *largest, *body);
  }
  // Emptied users are erased only now because `over` points into the map. The asking user's entry
  // stays even at zero, as cover still holds an iterator to it.
  std::erase_if(bodies.users, [&](const auto& entry) { return entry.first != asking && entry.second.held == 0; });
  return true;
}

}  // namespace

// `most` is set from owner, not from `whom`, which has been moved from by then; owner is declared
// earlier and so is ready.
BodyHold::BodyHold(RequestBodies& all, const ConnectionLimits& limits, Principal whom, BodyBudget* of_connection)
    : bodies(&all), owner(std::move(whom)), own_bytes(limits.body_own_bytes),
      most(owner.signed_in() ? limits.body_budget : std::min(limits.stranger_body_share, limits.stranger_body_budget)),
      strangers_most(limits.stranger_body_budget), connection(of_connection),
      connection_most(limits.connection_body_budget) {}

// `bytes` is the body's whole size, not an increment, so repeating a call adds nothing. Refusals
// come before any total is raised, leaving the counts as they were.
bool BodyHold::cover(std::uint64_t bytes) {
  if (!bodies) return true;
  if (cut) return false;
  std::uint64_t counted = bytes > own_bytes ? bytes - own_bytes : 0;
  std::uint64_t wanted = std::min(counted, most);
  std::uint64_t connection_wanted = connection ? std::min(counted, connection_most) : 0;
  // Growth that is already covered returns without taking the mutex.
  if (wanted <= taken && connection_wanted <= connection_taken) return true;
  std::uint64_t more = wanted > taken ? wanted - taken : 0;
  std::uint64_t connection_more = connection_wanted > connection_taken ? connection_wanted - connection_taken : 0;
  std::lock_guard lock(bodies->mutex);
  // Another user's body may have cut this hold between the first check and the lock.
  if (cut) return false;
  if (connection && connection->held + connection_more > connection_most) return false;
  if (owner.signed_in()) {
    if (more > 0) {
      auto [user, added] = bodies->users.try_emplace(owner.user_id);
      if (bodies->signed_in + more > most) {
        // The entry just added counts among the users. With a budget of 100 all held by one user,
        // a second asking for 30 gets a share of 100 / 2 = 50, stays within it, and make_room must
        // free 100 + 30 - 100 = 30.
        std::uint64_t share = most / bodies->users.size();
        bool within = user->second.held + more <= share;
        if (!within || !make_room(*bodies, owner.user_id, share, bodies->signed_in + more - most)) {
          // Takes back an entry that holds nothing, which would otherwise lower everyone's share.
          if (user->second.held == 0) bodies->users.erase(user);
          return false;
        }
      }
      bodies->signed_in += more;
      user->second.held += more;
      // Must run before taken is raised below, so that the hold is listed once.
      if (taken == 0) user->second.holds.push_back(this);
    }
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

void BodyHold::shrink_to(std::uint64_t bytes) {
  std::uint64_t counted = bytes > own_bytes ? bytes - own_bytes : 0;
  if (!bodies || counted >= taken) return;
  std::lock_guard lock(bodies->mutex);
  if (counted >= taken) return;  // cut meanwhile
  std::uint64_t fewer = taken - counted;
  taken -= fewer;
  if (owner.signed_in()) {
    bodies->signed_in -= fewer;
    // taken was above zero under the lock, so the user's entry exists.
    auto user = bodies->users.find(owner.user_id);
    user->second.held -= fewer;
    if (taken == 0) {
      std::erase(user->second.holds, this);
      if (user->second.held == 0) bodies->users.erase(user);
    }
  } else {
    bodies->strangers -= fewer;
    auto address = bodies->strangers_by_address.find(owner.address);
    if ((address->second -= fewer) == 0) bodies->strangers_by_address.erase(address);
  }
}

void BodyHold::let_go() {
  if (!bodies || (taken == 0 && connection_taken == 0)) return;
  std::lock_guard lock(bodies->mutex);
  if (connection) connection->held -= std::exchange(connection_taken, 0);
  // A cut hold has nothing left here but still had its connection's share to return above.
  if (taken == 0) return;
  if (owner.signed_in()) {
    auto user = bodies->users.find(owner.user_id);
    if (user != bodies->users.end()) {
      cut_hold(*bodies, user->second, *this);
      // cut_hold also sets the flag, but here the room was given up by the hold itself.
      cut = false;
      if (user->second.held == 0) bodies->users.erase(user);
    }
  } else {
    bodies->strangers -= taken;
    auto address = bodies->strangers_by_address.find(owner.address);
    if (address != bodies->strangers_by_address.end() && (address->second -= taken.exchange(0)) == 0)
      bodies->strangers_by_address.erase(address);
  }
}

}  // namespace kestu::server::http
