#pragma once
// Inside the HTTP layer only: what request bodies received whole hold in memory, counted against
// the budgets of those they are for, whichever protocol carries them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http/connection.hpp"

namespace kestu::server::http {

struct BodyHold;

// What one signed-in user's bodies hold of the signed-in budget, and the holds that hold it.
struct UserBodies {
  std::uint64_t held = 0;
  std::vector<BodyHold*> holds;
};

// Request body bytes held in memory while bodies are received whole, for the whole program (every
// listener at once), counted as they are held rather than as declared: signed-in callers' bodies
// against one budget that each user draws on, strangers' against a share of their own, per client
// address and in all, so that what strangers send never takes what signed-in users need. Guarded
// by `mutex`.
struct RequestBodies {
  std::mutex mutex;
  std::uint64_t signed_in = 0;
  std::map<std::string, UserBodies> users;  // by user id; none holding nothing
  std::uint64_t strangers = 0;
  std::map<ClientAddressKey, std::uint64_t> strangers_by_address;  // none at zero
};

// The program's one.
RequestBodies& request_bodies();

// What the streams of one HTTP/2 connection hold together; guarded by the RequestBodies mutex.
struct BodyBudget {
  std::uint64_t held = 0;
};

// Past a budget a body is refused (503), before its first byte or as it grows past it.
inline BodyReadError bodies_over_budget() {
  return BodyReadError{false, "too many request bodies are being received at once; try again shortly", true};
}

// Whom a body is received for, which decides the budget it draws on.
inline Principal body_owner(const Request& request, const ClientAddressKey& address) {
  return request.signed_in_user.empty() ? stranger_at(address) : signed_in_user(request.signed_in_user, address);
}

// What one body being received whole holds of the budgets, grown as the body's memory grows and
// given back when it is let go. Its first ConnectionLimits::body_own_bytes are the connection's
// own (as its read buffer is) and draw on no budget, so a sign-in is never refused for others'
// bodies. A body larger than a whole budget takes all of it, so it is received only while no
// other body is.
//
// Signed-in users share their budget: while it has room any user may take it all, but a user
// whose body needs room that others hold, and who stays within an even share (the budget over
// the users holding bodies, this one included), takes it from the bodies of users past that
// share, largest first. Those bodies are cut: they learn it as they next grow or take a piece,
// and are refused as over budget. So no user's bodies are kept out by one other user's.
struct BodyHold {
  RequestBodies* bodies = nullptr;  // none: holds nothing
  Principal owner;
  std::uint64_t own_bytes = 0;
  std::uint64_t most = 0;            // of the signed-in budget or of the address's share
  std::uint64_t strangers_most = 0;  // of all strangers' bodies
  BodyBudget* connection = nullptr;  // HTTP/2: the connection's own budget
  std::uint64_t connection_most = 0;
  std::atomic<std::uint64_t> taken{0};  // of the owner's budgets (another user's body may cut it)
  std::uint64_t connection_taken = 0;
  std::atomic<bool> cut{false};      // its room was given to another user's body

  BodyHold() = default;
  BodyHold(RequestBodies& all, const ConnectionLimits& limits, Principal whom, BodyBudget* of_connection = nullptr);
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { let_go(); }

  // Holds room for `bytes` of body in memory in all; false (holding what it held) when a budget
  // has too little left, or the hold was cut.
  bool cover(std::uint64_t bytes);
  // Gives back what it holds past room for `bytes`.
  void shrink_to(std::uint64_t bytes);
  void let_go();
};

// Makes room in a body being received for `more` bytes: twice what it holds, but never past a
// declared length that the body has yet to reach, so that memory follows the bytes that came,
// not what the client declared.
inline void grow_body(std::string& body, std::size_t more, std::optional<std::uint64_t> declared) {
  std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  std::uint64_t grown = std::max(needed, body.capacity() * 2);
  if (declared && *declared >= needed) grown = std::min(grown, *declared);
  // Into a string of its own: reserve on a full one may take twice its capacity, past `grown`.
  std::string larger;
  larger.reserve(static_cast<std::size_t>(grown));
  larger.append(body);
  body.swap(larger);
}

}  // namespace kestu::server::http
