// g++ 12 warns falsely when it inlines the runtime's coroutine frame allocator into a handler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/accounts/route_spec.hpp"

#include "platform/try.hpp"

namespace kestu::server {

namespace {

boost::asio::awaitable<http::Reply> not_built_yet(std::shared_ptr<AppState>, http::Request&) {
  co_return http::error_response(api_error(501, "not built yet"));
}

}  // namespace

// Decides only Gate::admin; under another gate the account comes back unchanged.
ApiResult<Account> admit_account(Account account, Gate gate) {
  if (gate == Gate::admin && !account.admin) return std::unexpected(forbidden("server admin only"));
  return account;
}

boost::asio::awaitable<ApiResult<MemberContext>> admit_member(AppState& state, Account account, Gate gate) {
  auto member = co_await member_of_running_world(state, std::move(account));
  // No running world, or no membership in it, ends here with that error, before the role is looked
  // at.
  if (!member) co_return member;
  // The role is examined for Gate::gm alone; otherwise the member is returned with its role for
  // the caller to judge.
  if (gate == Gate::gm)
    if (auto gm = check_gm(*member); !gm) co_return std::unexpected(std::move(gm).error());
  co_return member;
}

void add_routes(http::Router& router, std::span<const RouteSpec> routes) {
  for (const RouteSpec& spec : routes) {
    http::add_route(router, spec.path, spec.method,
                    [spec](std::shared_ptr<AppState> state, http::Request& request) {
                      // Uses the lambda's own copy of the spec, so the handler does not depend on
                      // the span's storage after registration.
                      return spec.run(std::move(state), request, spec.gate, spec.rights);
                    });
    // A limit equal to the default is not set, which leaves the path with what the router applies
    // by itself.
    if (spec.body_limit != http::BodyLimit{}) http::set_body_limit(router, spec.path, spec.body_limit);
  }
}

void add_pending_routes(http::Router& router, std::span<const PendingRoute> routes) {
  for (const PendingRoute& pending : routes) {
    // Registered without a gate, so a caller gets the 501 whether signed in or not.
    http::add_route(router, pending.path, pending.method, not_built_yet);
    if (pending.body_limit != http::BodyLimit{}) http::set_body_limit(router, pending.path, pending.body_limit);
  }
}

}  // namespace kestu::server
