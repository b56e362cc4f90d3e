#pragma once
// Routes by symbol, each with its gate.
//
// A subsystem that answers HTTP requests lists its routes in one constant table in its own
// folder and exports it as a function giving `std::span<const GatedRoute>`; startup/routes.cpp
// lists those functions and registers every route. A subsystem adds its routes like this:
//
//   // my_api.hpp
//   std::span<const GatedRoute> my_routes();
//
//   // my_api.cpp
//   boost::asio::awaitable<http::Reply> list_things(AppState& state, http::Request& request,
//                                                   const MemberContext& member);
//   boost::asio::awaitable<http::Reply> add_thing(AppState& state, http::Request& request,
//                                                 const MemberContext& gm, NewThing body);
//   constexpr GatedRoute my_route_table[] = {
//       route<list_things>("GET", "/api/things", Gate::member),
//       route<add_thing>("POST", "/api/things", Gate::gm),
//   };
//   std::span<const GatedRoute> my_routes() { return my_route_table; }
//
// then adds `my_routes` to `route_sources` in startup/routes.cpp (a test checks that every
// method and path is there exactly once).
//
// The handler's parameters say what the route runner hands it:
//   (AppState&, http::Request&)                          Gate::none
//   (AppState&, http::Request&, const Account&)          Gate::signed_in, Gate::admin
//   (AppState&, http::Request&, const MemberContext&)    Gate::member, Gate::gm
// and, optionally, one more parameter by value: the request's input, read by `RouteInput<T>`
// (the JSON body record T unless a subsystem specialises it, as for a typed query). A
// mismatch between gate and parameters fails to compile.
//
// Order: a write (POST, PUT, PATCH, DELETE) that carries the session cookie and an Origin
// other than the request's own host and port, and no Authorization, is refused first with
// 403 "request from another site's page". Then the gate runs before anything else and its
// failure is the answer, whatever the body holds; the input is read after it. A route whose
// rights are checked only once its input is read (a malformed body refused before a missing
// right) says `Rights::after_input`: then the sign-in runs first, the input is read, and the
// rest of the gate (member, GM, administrator) follows.

#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/auth.hpp"
#include "server/http/handler.hpp"
#include "server/http/json_body.hpp"
#include "server/http/router.hpp"

namespace kestu::server {

enum class Gate {
  none,       // anyone
  signed_in,  // a valid session: the handler gets the Account
  member,     // a member of the running world: the handler gets the MemberContext
  gm,         // the GM of the running world: the handler gets the MemberContext
  admin,      // a server administrator: the handler gets the Account
};

// When the part of the gate after signing in runs: before the route's input is read, or after.
enum class Rights { before_input, after_input };

// Runs one route: the gate, the input, the handler.
using RouteRunner = boost::asio::awaitable<http::Reply> (*)(std::shared_ptr<AppState> state, http::Request& request,
                                                             Gate gate, Rights rights);

struct GatedRoute {
  std::string_view method;
  std::string_view path;  // the full path pattern, "/api/..." for the JSON API
  Gate gate = Gate::none;
  Rights rights = Rights::before_input;
  http::BodyLimit body_limit;
  RouteRunner run = nullptr;
  // Streamed: the handler reads its body piece by piece (http::read_body_chunk).
  http::BodyDelivery body_delivery = http::BodyDelivery::whole;
};

// How a route's typed input is read; a subsystem specialises it for an input that is not a
// JSON body (for example a query record).
template <class T>
struct RouteInput {
  static boost::asio::awaitable<std::expected<T, http::Response>> read(http::Request& request) {
    return http::read_json<T>(request);
  }
};

// The rest of the gate for a signed-in account: 403 "server admin only" for the administrator
// gate; the member and GM gates as require_member and require_gm describe them.
ApiResult<Account> admit_account(Account account, Gate gate);
boost::asio::awaitable<ApiResult<MemberContext>> admit_member(AppState& state, Account account, Gate gate);

namespace route_detail {

template <class F>
struct Signature;

template <class... Params>
struct Parameters {
  static constexpr std::size_t count = 0;
  using Caller = void;
  using Input = void;
};
template <class First, class... Rest>
struct Parameters<First, Rest...> {
  static constexpr std::size_t count = 1 + sizeof...(Rest);
  static constexpr bool first_is_caller = std::is_same_v<First, Account> || std::is_same_v<First, MemberContext>;
  using Caller = std::conditional_t<first_is_caller, First, void>;
  using Input = std::conditional_t<first_is_caller, typename Parameters<Rest...>::First, First>;
  static_assert(count <= 2 && (count < 2 || first_is_caller), "a route handler takes at most a caller and one input");
};
template <class Only>
struct Parameters<Only> {
  static constexpr std::size_t count = 1;
  static constexpr bool first_is_caller = std::is_same_v<Only, Account> || std::is_same_v<Only, MemberContext>;
  using First = Only;
  using Caller = std::conditional_t<first_is_caller, Only, void>;
  using Input = std::conditional_t<first_is_caller, void, Only>;
};

template <class... Params>
struct Signature<boost::asio::awaitable<http::Reply> (*)(AppState&, http::Request&, Params...)>
    : Parameters<std::remove_cvref_t<Params>...> {
  static constexpr bool has_input = !std::is_void_v<typename Parameters<std::remove_cvref_t<Params>...>::Input>;
};

template <class S>
using CallerOf = typename S::Caller;
template <class S>
using InputOf = typename S::Input;

template <class Caller>
boost::asio::awaitable<ApiResult<Caller>> admit(AppState& state, Account account, Gate gate) {
  if constexpr (std::is_same_v<Caller, Account>)
    co_return admit_account(std::move(account), gate);
  else
    co_return co_await admit_member(state, std::move(account), gate);
}

// Written without CO_TRY: g++ 12 fails on its statement expressions in a coroutine template.
template <auto handler>
boost::asio::awaitable<http::Reply> run(std::shared_ptr<AppState> state, http::Request& request, Gate gate,
                                        Rights rights) {
  using S = Signature<decltype(handler)>;
  using Caller = CallerOf<S>;
  using Input = InputOf<S>;
  if constexpr (std::is_void_v<Caller>) {
    if constexpr (std::is_void_v<Input>) {
      co_return co_await handler(*state, request);
    } else {
      auto input = co_await RouteInput<Input>::read(request);
      if (!input) co_return std::unexpected(http::Refusal(std::move(input).error()));
      co_return co_await handler(*state, request, std::move(*input));
    }
  } else {
    auto account = co_await session_user(*state, request);
    if (!account) co_return std::unexpected(http::Refusal(std::move(account).error()));
    ApiResult<Caller> caller = std::unexpected(ApiError{});
    if (rights == Rights::before_input) {
      caller = co_await admit<Caller>(*state, std::move(*account), gate);
      if (!caller) co_return std::unexpected(http::Refusal(std::move(caller).error()));
    }
    if constexpr (std::is_void_v<Input>) {
      co_return co_await handler(*state, request, *caller);
    } else {
      auto input = co_await RouteInput<Input>::read(request);
      if (!input) co_return std::unexpected(http::Refusal(std::move(input).error()));
      if (rights == Rights::after_input) {
        caller = co_await admit<Caller>(*state, std::move(*account), gate);
        if (!caller) co_return std::unexpected(http::Refusal(std::move(caller).error()));
      }
      co_return co_await handler(*state, request, *caller, std::move(*input));
    }
  }
}

}  // namespace route_detail

// One route: `handler` behind `gate`. The gate must fit the handler's caller parameter, and
// `Rights::after_input` needs a gate with rights and a handler with an input.
template <auto handler>
consteval GatedRoute route(std::string_view method, std::string_view path, Gate gate,
                          Rights rights = Rights::before_input, http::BodyLimit body_limit = {},
                          http::BodyDelivery body_delivery = http::BodyDelivery::whole) {
  using S = route_detail::Signature<decltype(handler)>;
  using Caller = route_detail::CallerOf<S>;
  const bool fits = std::is_void_v<Caller> ? gate == Gate::none
                    : std::is_same_v<Caller, Account> ? gate == Gate::signed_in || gate == Gate::admin
                                                      : gate == Gate::member || gate == Gate::gm;
  if (!fits) throw "the gate does not fit the handler's caller parameter";
  if (rights == Rights::after_input && (gate == Gate::none || gate == Gate::signed_in || !S::has_input))
    throw "rights after the input need a gate with rights and a handler that takes an input";
  return GatedRoute{method, path, gate, rights, body_limit, route_detail::run<handler>, body_delivery};
}

// Registers every route of `routes` on `router`; a limit other than the default, and a
// streamed body, apply to the route's whole path.
void add_routes(http::Router& router, std::span<const GatedRoute> routes);

}  // namespace kestu::server
