#include "server/accounts/gated_route.hpp"

#include "platform/try.hpp"
#include "server/http/origin.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view foreign_page_text = "request from another site's page";

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A browser adds the session cookie to a form that a page of another port of this host posts
// here (SameSite counts the port as the same site), and names that page in Origin. A request
// with an access key in Authorization is no such form: a page of another origin cannot add
// that header without our consent (CORS), which this server never gives.
bool write_from_another_page(const http::Request& request) {
  return changes_state(request.method) && http::from_another_origin(request) &&
         http::cookie(request, session_cookie_name) && !request.headers.has("authorization");
}

boost::asio::awaitable<http::Reply> refuse_write_from_another_page() {
  co_return std::unexpected(http::Refusal(forbidden(foreign_page_text)));
}

}  // namespace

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
                      if (write_from_another_page(request)) return refuse_write_from_another_page();
                      return route.run(std::move(state), request, route.gate, route.rights);
                    });
    if (route.body_limit != http::BodyLimit{}) http::set_body_limit(router, route.path, route.body_limit);
    if (route.body_delivery != http::BodyDelivery::whole) http::set_body_delivery(router, route.path, route.body_delivery);
  }
}

}  // namespace kestu::server
