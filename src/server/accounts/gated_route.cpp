#include "server/accounts/gated_route.hpp"

#include "platform/try.hpp"

namespace kestu::server {

ApiResult<Account> admit_account(Account account, Gate gate) {
  if (gate == Gate::admin && !account.admin) return std::unexpected(forbidden("server admin only"));
  return account;
}

boost::asio::awaitable<ApiResult<MemberContext>> admit_member(AppState& state, Account account, Gate gate) {
  auto member = co_await member_of_running_world(state, std::move(account));
  if (!member) co_return member;
  if (gate == Gate::gm)
    if (auto gm = check_gm(*member); !gm) co_return std::unexpected(std::move(gm).error());
  co_return member;
}

void add_routes(http::Router& router, std::span<const GatedRoute> routes) {
  for (const GatedRoute& route : routes) {
    http::add_route(router, route.path, route.method,
                    [route](std::shared_ptr<AppState> state, http::Request& request) {
                      return route.run(std::move(state), request, route.gate, route.rights);
                    });
    if (route.body_limit != http::BodyLimit{}) http::set_body_limit(router, route.path, route.body_limit);
    if (route.body_delivery != http::BodyDelivery::whole) http::set_body_delivery(router, route.path, route.body_delivery);
  }
}

}  // namespace kestu::server
