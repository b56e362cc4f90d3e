#include "server/accounts/gated_route.hpp"

#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/http/origin.hpp"
#include "server/state/app_state.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view foreign_page_text = "request from another site's page";

bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A browser adds the session cookie to a form that a page of another port of this host posts
// here (SameSite counts the port as the same site), and names that page in Origin. It may add
// an Authorization header too (HTTP credentials it has cached for a proxy in front of us), so
// that header proves nothing. Only the routes that sign in with an access key, which no
// browser adds on its own and which never look at the cookie, take such a write.
bool write_from_another_page(const http::Request& request, Gate gate) {
  return gate != Gate::access_key && changes_state(request.method) && http::from_another_origin(request) &&
         http::cookie(request, session_cookie_name);
}

boost::asio::awaitable<http::Reply> refuse_write_from_another_page() {
  co_return std::unexpected(http::Refusal(forbidden(foreign_page_text)));
}

boost::asio::awaitable<http::Reply> refuse_first(http::Response refusal) { co_return std::move(refusal); }

// The gm_or_admin gate's role check: an administrator, or the GM of the running world.
boost::asio::awaitable<ApiResult<void>> check_gm_or_admin(AppState& state, const Account& account,
                                                          std::string_view refusal) {
  if (account.admin) co_return ApiResult<void>{};
  co_return co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto world_id = running_world_id(state);
    if (!world_id) return std::unexpected(forbidden(refusal));
    auto role = TRY(member_role(db, *world_id, account.id));
    if (role != Role::gm) return std::unexpected(forbidden(refusal));
    return {};
  });
}

boost::asio::awaitable<ApiResult<void>> check_role(AppState& state, const Admission& admission, GateRule rule) {
  switch (rule.gate) {
    case Gate::none:
    case Gate::access_key:
    case Gate::signed_in:
    case Gate::member: break;
    case Gate::admin:
      if (!admission.account.admin) co_return std::unexpected(forbidden("server admin only"));
      break;
    case Gate::gm_or_admin: co_return co_await check_gm_or_admin(state, admission.account, rule.refusal);
    case Gate::gm_or_assistant:
      if (!is_gm_level(admission.member->role)) co_return std::unexpected(forbidden(rule.refusal));
      break;
    case Gate::gm: co_return check_gm(*admission.member);
  }
  co_return ApiResult<void>{};
}

bool is_member_gate(Gate gate) { return gate == Gate::member || gate == Gate::gm_or_assistant || gate == Gate::gm; }

}  // namespace

boost::asio::awaitable<ApiResult<void>> admit(AppState& state, Admission& admission, GateRule rule, InputSide side) {
  if (side == InputSide::before && is_member_gate(rule.gate)) {
    auto member = co_await member_of_running_world(state, admission.account);
    if (!member) co_return std::unexpected(std::move(member).error());
    admission.member = std::move(*member);
  }
  const InputSide role_side = rule.rights == Rights::after_input ? InputSide::after : InputSide::before;
  if (side == role_side) co_return co_await check_role(state, admission, rule);
  co_return ApiResult<void>{};
}

void add_routes(http::Router& router, std::span<const GatedRoute> routes) {
  for (const GatedRoute& route : routes) {
    http::add_route(router, route.path, route.method,
                    [route](std::shared_ptr<AppState> state, http::Request& request) {
                      if (write_from_another_page(request, route.gate)) return refuse_write_from_another_page();
                      if (route.first_check)
                        if (auto refused = route.first_check(request)) return refuse_first(std::move(*refused));
                      return route.run(std::move(state), request, GateRule{route.gate, route.rights, route.refusal});
                    });
    if (route.body_limit != http::BodyLimit{}) http::set_body_limit(router, route.path, route.body_limit);
    if (route.body_delivery != http::BodyDelivery::whole) http::set_body_delivery(router, route.path, route.body_delivery);
  }
}

}  // namespace kestu::server
