#pragma once
// The gates a route can stand behind, and the caller each gate hands its handler: one type per
// gate, so that a handler's parameter names its gate (see gated_route.hpp).

#include <optional>

#include "server/accounts/auth.hpp"

namespace kestu::server {

enum class Gate {
  none,             // anyone
  access_key,       // an access key in Authorization, which the handler checks; the cookie is never read
  signed_in,        // a valid session
  admin,            // a server administrator
  gm_or_admin,      // a server administrator, or the GM of the running world
  member,           // a member of the running world
  gm_or_assistant,  // the GM or an assistant GM of the running world
  gm,               // the GM of the running world
};

// The callers the gates admit, one type for each gate but the signed-in and member gates
// (which hand over the Account and the MemberContext as they are).
struct Admin : Account {};
struct GmOrAdmin : Account {};
struct GmOrAssistant : MemberContext {};
struct Gm : MemberContext {};

// The gate each caller type stands for; no gate for a type that is no caller.
template <class Caller>
inline constexpr std::optional<Gate> gate_of_caller = std::nullopt;
template <>
inline constexpr std::optional<Gate> gate_of_caller<Account> = Gate::signed_in;
template <>
inline constexpr std::optional<Gate> gate_of_caller<Admin> = Gate::admin;
template <>
inline constexpr std::optional<Gate> gate_of_caller<GmOrAdmin> = Gate::gm_or_admin;
template <>
inline constexpr std::optional<Gate> gate_of_caller<MemberContext> = Gate::member;
template <>
inline constexpr std::optional<Gate> gate_of_caller<GmOrAssistant> = Gate::gm_or_assistant;
template <>
inline constexpr std::optional<Gate> gate_of_caller<Gm> = Gate::gm;

}  // namespace kestu::server
