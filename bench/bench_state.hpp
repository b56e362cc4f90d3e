#pragma once
// A real application state for the route benchmarks: a scratch data folder with the shipped
// game systems, users with sessions, and requests sent through the router as a browser's
// would arrive.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/accounts/auth.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/http/router.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "testing/fixtures.hpp"

namespace kestu::bench {

struct BenchState {
  test_support::ScratchFolder folder;
  server::AppStatePtr state;
  server::http::Router router;

  // `prepare` fills the data folder before the state is opened on it.
  BenchState(std::string_view tag, std::span<const server::GatedRoute> routes,
             const std::function<void(const std::filesystem::path&)>& prepare = {})
      : folder(tag) {
    if (prepare) prepare(folder.path);
    auto opened = server::open_app_state(folder.path, std::filesystem::path(KESTU_SOURCE_DIR) / "bundle" / "systems",
                                         std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().message);
    state = std::move(*opened);
    server::add_routes(router, routes);
  }

  std::string add_user(std::string_view name, bool admin) {
    auto hold = state->db.hold();
    auto created = server::create_user(state->db.connection, name, admin);
    if (!created) throw std::runtime_error(created.error().message);
    return created->id;
  }

  // A new world of `system` with `gm_id` as its GM; answers its id.
  std::string add_world(std::string title, std::string system, const std::string& gm_id) {
    auto world = test_support::run(server::create_world(*state, std::move(title), std::move(system), gm_id, std::nullopt));
    if (!world) throw std::runtime_error(world.error().message);
    return world->id;
  }

  // The same, launched.
  std::string launch_new_world(std::string title, std::string system, const std::string& gm_id) {
    std::string id = add_world(std::move(title), std::move(system), gm_id);
    if (!test_support::run(server::launch_world(*state, id))) throw std::runtime_error("not launched");
    return id;
  }

  // "name=value" of a fresh session, as the browser sends it back.
  std::string session_cookie(const std::string& user_id) {
    auto cookie = test_support::run(server::start_session(*state, user_id, false));
    if (!cookie) throw std::runtime_error(cookie.error().message);
    return cookie->substr(0, cookie->find(';'));
  }

  server::http::Response call(std::string method, std::string target, const std::string& cookie,
                              std::optional<std::string> body = std::nullopt,
                              std::string_view content_type = "application/json") {
    server::http::Request request;
    request.method = std::move(method);
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.target = std::move(target);
    if (!cookie.empty()) request.headers.add("cookie", cookie);
    if (body) {
      request.headers.set("content-type", std::string(content_type));
      request.body = std::move(*body);
    }
    return test_support::run(server::http::dispatch(router, state, request));
  }
};

}  // namespace kestu::bench
