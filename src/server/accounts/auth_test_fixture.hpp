#pragma once
// A real application state in a temporary data folder, with helpers to make users, sign them
// in and run a world, for the account tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/accounts/auth.hpp"
#include "server/state/lifecycle.hpp"
#include "testing/fixtures.hpp"

namespace kestu::server::testing {

using test_support::run;

// Points a request at `target`: its path, and the query after a '?' when there is one.
inline void set_target(http::Request& request, std::string target) {
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.target = std::move(target);
}

struct AccountsFixture : ::testing::Test {
  test_support::ScratchFolder scratch{"accounts"};
  std::filesystem::path folder = scratch.path;
  AppStatePtr state;

  void SetUp() override {
    auto opened = open_app_state(folder, std::filesystem::path(KESTU_SOURCE_DIR) / "bundle" / "systems", std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    state = std::move(*opened);
  }

  void TearDown() override { state.reset(); }

  // A user without a password; gives its id.
  std::string add_user(std::string_view name, bool admin = false) {
    auto hold = state->db.hold();
    auto created = create_user(state->db.connection, name, admin);
    EXPECT_TRUE(created) << created.error().message;
    return created ? created->id : std::string();
  }

  void set_role(std::string_view world_id, std::string_view user_id, std::optional<Role> role) {
    auto hold = state->db.hold();
    ASSERT_TRUE(set_member_role(state->db.connection, world_id, user_id, role));
    ASSERT_TRUE(sync_live_members(*state, state->db.connection, world_id));
  }

  // A world whose gm is `gm_id`, created and (unless told otherwise) launched; gives its id.
  std::string add_world(std::string_view gm_id, std::string_view title = "Keep", bool launch = true) {
    auto world = testing::run(create_world(*state, std::string(title), "generic", std::string(gm_id), std::nullopt));
    EXPECT_TRUE(world) << world.error().message;
    if (!world) return {};
    if (launch) {
      auto launched = testing::run(launch_world(*state, world->id));
      EXPECT_TRUE(launched) << launched.error().message;
    }
    return world->id;
  }

  // A new session of the user as a request's cookie header carries it ("name=value"), or ""
  // (a failed expectation) when none could be started.
  std::string session_cookie(std::string_view user_id) {
    auto cookie = testing::run(start_session(*state, std::string(user_id), false));
    EXPECT_TRUE(cookie);
    return cookie ? cookie->substr(0, cookie->find(';')) : std::string();
  }

  // A request carrying a new session of the user in its cookie header.
  http::Request signed_in(std::string_view user_id, std::string method = "GET") {
    const std::string cookie = session_cookie(user_id);
    http::Request request;
    request.method = std::move(method);
    request.path = "/api/x";
    if (!cookie.empty()) request.headers.add("Cookie", cookie);
    return request;
  }

  static http::Request with_json(http::Request request, std::string body) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
  }
};

}  // namespace kestu::server::testing
