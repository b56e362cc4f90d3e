/*
 * Sends requests to the account routes through a router, so that gates, body readers and handlers
 * all take part, then checks the status, the text and what was stored. Fixture helpers add users,
 * worlds and sessions; the dispatch helper returns the finished answer, which the tests compare
 * with the database and with the running world's live member list. State lasts through a test, so
 * the order of its calls matters: a GM has rights here while a world runs, and an invitation is
 * used up when taken. Blocks that hold the database end before the next request is sent.
 */
#include "server/accounts/auth_api.hpp"

#include <gtest/gtest.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/accounts/sign_in_pacing.hpp"
#include "server/db/server_db.hpp"

namespace kestu::server {
namespace {

struct AccountRoutes : testing::AccountsFixture {
  // The answer of the account routes to `request` sent to `path`, gates included.
  http::Response call(std::string_view path, http::Request request) {
    request.path = std::string(path);
    request.target = request.path;
    // A request built without a method counts as a GET, so anything meant as a POST or PUT has to
    // say so before it gets here.
    if (request.method.empty()) request.method = "GET";
    // The router is built anew for each request; whatever one request leaves for the next lives in
    // the fixture's state.
    http::Router router;
    add_routes(router, account_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  // The same for a path with an {id}.
  http::Response call_with_id(std::string_view path, http::Request request, std::string_view id) {
    std::string filled(path);
    // The 4 is the length of "{id}": "/api/users/{id}/invite" with the id "abc" becomes
    // "/api/users/abc/invite". A path without the placeholder makes replace throw
    // std::out_of_range.
    filled.replace(filled.find("{id}"), 4, id);
    return call(filled, std::move(request));
  }

  // A body that does not parse is recorded as a failure with its text and answered with an empty
  // value, so the test goes on without dereferencing a failed parse.
  static json::Value body_of(const http::Response& response) {
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : json::Value();
  }

  static std::string error_of(const http::Response& response) {
    return body_of(response).value("error", std::string("<no error member>"));
  }

  // Reads the stored members, not the live ones. The hold ends on return, which leaves the
  // database free for the next request's handler.
  std::vector<MemberRow> members_of(std::string_view world_id) {
    auto hold = state->db.hold();
    return world_members(state->db.connection, world_id).value();
  }

  // Reads the member list in memory, under its own mutex, to show that a role change reached the
  // running world as well as the database. A world must be running, since live is dereferenced; a
  // user who is not a member gives nullopt.
  std::optional<Role> live_role(std::string_view user_id) {
    auto hold = state->live_mutex.lock_blocking();
    for (const auto& member : state->live->members)
      if (member.id == user_id) return member.role;
    return std::nullopt;
  }
};

// ---------------------------------------------------------------------------------------
// The server's accounts

TEST_F(AccountRoutes, AccountListForAdministratorsAndTheRunningWorldsGm) {
  std::string admin = add_user("admin", true);
  std::string gm = add_user("Gemma");
  std::string player = add_user("bob");
  std::string assistant = add_user("Cid");

  http::Response listed = call("/api/accounts", signed_in(admin));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The list is ordered by name without regard to case: admin, bob, Cid, Gemma. Plain byte order
  // would put Cid and Gemma first.
  EXPECT_EQ(listed.body, R"([{"id":")" + admin + R"(","name":"admin","admin":true},{"id":")" + player +
                             R"(","name":"bob","admin":false},{"id":")" + assistant +
                             R"(","name":"Cid","admin":false},{"id":")" + gm + R"(","name":"Gemma","admin":false}])");

  // Gemma becomes a GM only here, after the administrator's list was taken, so the next comparison
  // shows that both callers get the same bytes.
  std::string world = add_world(gm);
  set_role(world, player, Role::player);
  set_role(world, assistant, Role::assistant_gm);
  EXPECT_EQ(call("/api/accounts", signed_in(gm)).body, listed.body) << "the gm sees non-members too";
  for (const auto& refused : {player, assistant}) {
    http::Response answer = call("/api/accounts", signed_in(refused));
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(error_of(answer), "GM only");
  }
  // The GM's right to the list ends with the running world: the same user now gets 403, while a
  // request without a session gets 401.
  ASSERT_TRUE(testing::run(stop_world(*state)));
  EXPECT_EQ(call("/api/accounts", signed_in(gm)).status, 403);
  EXPECT_EQ(call("/api/accounts", http::Request{}).status, 401);
}

TEST_F(AccountRoutes, CreateAccountIsForAdministrators) {
  std::string admin = add_user("Admin", true);
  std::string plain = add_user("Plain");

  // This body is readable, so the refusal comes from the administrator test that runs after the
  // input.
  http::Response refused = call("/api/accounts", with_json(signed_in(plain, "POST"), R"({"name":"New"})"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "server admin only");
  // The body is read first: a broken body is the reader's refusal, not 403.
  http::Response unreadable = call("/api/accounts", with_json(signed_in(plain, "POST"), R"({"admin":true})"));
  EXPECT_EQ(unreadable.status, 422);
  // Column 14 is the closing brace of {"admin":true}, which is 14 characters long: the missing
  // name is noticed when the object ends.
  EXPECT_EQ(unreadable.body, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 14");

  // Two defaults at once: the blanks around the name are trimmed, and an absent "admin" leaves the
  // flag false.
  http::Response plain_account = call("/api/accounts", with_json(signed_in(admin, "POST"), R"({"name":"  Dora "})"));
  ASSERT_EQ(plain_account.status, 200) << plain_account.body;
  json::Value answer = body_of(plain_account);
  EXPECT_EQ(answer["account"]["name"], "Dora");
  EXPECT_EQ(answer["account"]["admin"], false);
  EXPECT_TRUE(plain_account.body.starts_with(R"({"account":{"id":")")) << plain_account.body;
  std::string path = answer["path"].get<std::string>();
  EXPECT_TRUE(path.starts_with("/join/"));
  // 6 characters of "/join/" and a token of 64, which is why other tests get the token with
  // substr(6).
  EXPECT_EQ(path.size(), 70u);

  // The member "extra" is unknown to NewAccount and is ignored rather than refused.
  http::Response admin_account =
      call("/api/accounts", with_json(signed_in(admin, "POST"), R"({"name":"Eve","admin":true,"extra":1})"));
  ASSERT_EQ(admin_account.status, 200) << admin_account.body;
  EXPECT_EQ(body_of(admin_account)["account"]["admin"], true);

  // Names are unique without regard to case, so "DORA" collides with the stored "Dora".
  http::Response twin = call("/api/accounts", with_json(signed_in(admin, "POST"), R"({"name":"DORA"})"));
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(error_of(twin), "a user with that name exists");
  http::Response blank = call("/api/accounts", with_json(signed_in(admin, "POST"), R"({"name":" "})"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "name must be 1–64 characters");
  auto hold = state->db.hold();
  // Admin, Plain, Dora and Eve: none of the refused requests left a user behind.
  EXPECT_EQ(count_users(state->db.connection).value(), 4);
}

// ---------------------------------------------------------------------------------------
// The running world's users

TEST_F(AccountRoutes, GmCreatesAWorldUserWithAnInvitation) {
  std::string gm = add_user("Gemma");
  std::string world = add_world(gm);

  http::Response created =
      call("/api/users", with_json(signed_in(gm, "POST"), R"({"name":"  Pip  ","role":"player"})"));
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value answer = body_of(created);
  std::string id = answer["user"]["id"].get<std::string>();
  std::string path = answer["path"].get<std::string>();
  // The id and the path are made by the server, so they are taken from the answer and put back
  // into the expected text, which fixes the order of the members too.
  EXPECT_EQ(created.body, R"({"user":{"id":")" + id + R"(","name":"Pip","role":"player"},"path":")" + path + R"("})");
  EXPECT_EQ(path.size(), 70u);
  EXPECT_EQ(live_role(id), Role::player) << "the running world's member list follows";
  {
    auto hold = state->db.hold();
    auto row = user_by_id(state->db.connection, id).value();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->admin);
    // Takes the invitation straight from the database, where it is found by its token's digest, to
    // prove that the link belongs to the new user. This uses the link up.
    EXPECT_EQ(take_invite(state->db.connection, token_digest(path.substr(6))).value(), id);
  }

  http::Response twin = call("/api/users", with_json(signed_in(gm, "POST"), R"({"name":"pIP","role":"gm"})"));
  EXPECT_EQ(twin.status, 409);
  // Unlike an account's "admin", a world user's role is required, and below its spelling must
  // match exactly: "GM" is not "gm".
  http::Response no_role = call("/api/users", with_json(signed_in(gm, "POST"), R"({"name":"Quill"})"));
  EXPECT_EQ(no_role.status, 422);
  http::Response bad_role = call("/api/users", with_json(signed_in(gm, "POST"), R"({"name":"Quill","role":"GM"})"));
  EXPECT_EQ(bad_role.status, 422);
  EXPECT_EQ(members_of(world).size(), 2u) << "nothing was written by the refusals";

  http::Response listed = call("/api/users", signed_in(gm));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"([{"id":")" + gm + R"(","name":"Gemma","role":"gm"},{"id":")" + id + R"(","name":"Pip","role":"player"}])");
}

TEST_F(AccountRoutes, WorldUserRoutesRefuseAllButTheGm) {
  std::string gm = add_user("Gemma");
  std::string assistant = add_user("Ash");
  http::Request before_any_world = signed_in(gm);
  // Without a running world nobody can be its GM, so the gate gives a different text from the "GM
  // only" expected below.
  EXPECT_EQ(error_of(call("/api/users", before_any_world)), "no game in session");
  std::string world = add_world(gm);
  set_role(world, assistant, Role::assistant_gm);

  // The gate runs before the body is read: a broken body still gets the gate's answer.
  const http::Response answers[] = {
      call("/api/users", signed_in(assistant)),
      call("/api/users", with_json(signed_in(assistant, "POST"), "not json")),
      call_with_id("/api/users/{id}", with_json(signed_in(assistant, "PUT"), R"({"role":"gm"})"), gm),
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(error_of(answer), "GM only");
  }
  // Gemma and Ash, as before: the refused POST and PUT changed nothing.
  EXPECT_EQ(members_of(world).size(), 2u);
}

TEST_F(AccountRoutes, GmSetsAndRemovesRoles) {
  std::string gm = add_user("Gemma");
  std::string other_gm = add_user("Gus");
  std::string outsider = add_user("Olive");
  std::string world = add_world(gm);
  set_role(world, other_gm, Role::gm);

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  // empty: 200
  };
  // The cases run in order on one world. Olive is added as an observer and then removed by a null
  // role; Gus is demoted and then removed by {}, because an absent role reads as none. The GM's
  // own id is refused before the wanted role is looked at, so even asking for "gm" again gives
  // 400.
  const Case cases[] = {
      {gm, R"({"role":"player"})", 400, "you cannot change your own role"},
      {gm, R"({"role":"gm"})", 400, "you cannot change your own role"},
      {"NoSuchUser000000", R"({"role":"player"})", 404, "no such user"},
      {outsider, R"({"role":"observer"})", 200, ""},  // a non-member is added
      {other_gm, R"({"role":"player"})", 200, ""},    // another gm can be demoted
      {outsider, R"({"role":null})", 200, ""},
      {other_gm, R"({})", 200, ""},
  };
  for (const auto& c : cases) {
    http::Response answer = call_with_id("/api/users/{id}", with_json(signed_in(gm, "PUT"), c.body), c.target);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    // A 200 answer is the member list, an array with no error to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  EXPECT_EQ(live_role(gm), Role::gm);
  EXPECT_FALSE(live_role(outsider));
  EXPECT_FALSE(live_role(other_gm));

  // A removed user can be added again, and the answer is the whole member list, not just the
  // changed entry.
  http::Response added = call_with_id("/api/users/{id}", with_json(signed_in(gm, "PUT"), R"({"role":"assistant_gm"})"), outsider);
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.body, R"([{"id":")" + gm + R"(","name":"Gemma","role":"gm"},{"id":")" + outsider +
                            R"(","name":"Olive","role":"assistant_gm"}])");
  EXPECT_EQ(live_role(outsider), Role::assistant_gm);
}

TEST_F(AccountRoutes, ResetRuleForAdministratorsAndTheGm) {
  std::string admin = add_user("Admin", true);
  std::string gm = add_user("Gemma");
  std::string player = add_user("Pip");
  std::string assistant = add_user("Ash");
  std::string gm_elsewhere = add_user("Elsa");
  std::string outsider = add_user("Olive");
  std::string admin_player = add_user("Root", true);
  // A second world that is not running. Elsa is an assistant GM there but a plain player in the
  // running world, which tests that the rule looks at all worlds.
  std::string other_world = add_world(add_user("Otto"), "Elsewhere", false);
  set_role(other_world, gm_elsewhere, Role::assistant_gm);
  std::string world = add_world(gm);
  for (const auto& id : {player, gm_elsewhere, admin_player}) set_role(world, id, Role::player);
  set_role(world, assistant, Role::assistant_gm);

  const std::string refused = "you cannot reset this user's password";
  // The last member is the role expected in a 200 answer, or the error text for any other status.
  struct Case {
    std::string caller, target;
    int status;
    std::string role_or_error;
  };
  // An administrator skips the role checks, and a target without a role is reported as "player".
  // For the GM, Elsa first passes as a player of the running world, then the search through all
  // worlds finds her assistant role and refuses; Olive fails earlier, having no role here. The
  // unknown id gives 404 even to a player, because the target is looked up before the caller's
  // rights.
  const Case cases[] = {
      {admin, player, 200, "player"},
      {admin, admin_player, 200, "player"},
      {admin, gm, 200, "gm"},
      {admin, outsider, 200, "player"},  // no role in the running world
      {gm, player, 200, "player"},
      {gm, assistant, 403, refused},
      {gm, gm_elsewhere, 403, refused},
      {gm, gm, 403, refused},
      {gm, outsider, 403, refused},
      {gm, admin_player, 403, refused},
      {assistant, player, 403, refused},
      {player, player, 403, refused},
      {player, "NoSuchUser000000", 404, "no such user"},
  };
  for (const auto& c : cases) {
    http::Response answer = call_with_id("/api/users/{id}/invite", signed_in(c.caller, "POST"), c.target);
    ASSERT_EQ(answer.status, c.status) << c.caller << " -> " << c.target << ": " << answer.body;
    json::Value body = body_of(answer);
    if (c.status != 200) {
      EXPECT_EQ(body["error"], c.role_or_error);
      continue;
    }
    EXPECT_EQ(body["user"]["id"], c.target);
    EXPECT_EQ(body["user"]["role"], c.role_or_error);
    auto hold = state->db.hold();
    // Taking the invitation shows that the link names the target and not the caller. The hold ends
    // with this pass of the loop, before the next request.
    EXPECT_EQ(take_invite(state->db.connection, token_digest(body["path"].get<std::string>().substr(6))).value(), c.target);
  }

  // With no world running, the administrator still gets a link, but Gemma is reported as "player"
  // although she was the GM, since roles are read from the running world. Her own right to reset
  // is gone too.
  ASSERT_TRUE(testing::run(stop_world(*state)));
  http::Response quiet = call_with_id("/api/users/{id}/invite", signed_in(admin, "POST"), gm);
  ASSERT_EQ(quiet.status, 200);
  EXPECT_EQ(body_of(quiet)["user"]["role"], "player");
  EXPECT_EQ(call_with_id("/api/users/{id}/invite", signed_in(gm, "POST"), player).status, 403);
}

// ---------------------------------------------------------------------------------------
// Signing in

TEST_F(AccountRoutes, FailedLoginsArePacedPerAddressWithoutLockingTheOwnerOut) {
  std::string player = add_user("Pip");
  {
    auto hold = state->db.hold();
    ASSERT_TRUE(set_password_hash(state->db.connection, player, hash_password("right password").value()));
  }
  // Time stands still, so that the pause cannot run out between the asks however slow they are.
  state->subsystems.get<SignInPacing>().clock = [] { return PacingClock::time_point{} + std::chrono::hours{1000}; };
  // The body is joined together without escaping, so names and passwords here must not contain
  // quotes or backslashes. The address is a parameter because failures are counted for a name
  // together with where they come from.
  auto login_from = [&](std::string_view address, std::string_view name, std::string_view password) {
    http::Request request = with_json(http::Request{}, R"({"name":")" + std::string(name) + R"(","password":")" +
                                                           std::string(password) + R"("})");
    request.method = "POST";
    request.remote_address = std::string(address);
    return call("/api/login", std::move(request));
  };
  // These failures are free: each is a plain 401 without Retry-After, and the last one starts the
  // pause met below.
  for (unsigned i = 0; i < free_failures_per_name; ++i) {
    http::Response wrong = login_from("127.0.0.5", "pip", "guess");
    ASSERT_EQ(wrong.status, 401) << i;
    EXPECT_EQ(error_of(wrong), "wrong name or password");
    EXPECT_FALSE(wrong.headers.get("retry-after"));
  }
  // "PIP" shares its count with "pip", and even the right password is refused, because the pause
  // is tested before any hash is verified. A refusal is not noted as another failure, so the
  // second answer still says 1 second.
  for (std::string_view password : {"guess", "right password"}) {
    http::Response paced = login_from("127.0.0.5", "PIP", password);
    EXPECT_EQ(paced.status, 429) << password << " is refused unchecked";
    EXPECT_EQ(error_of(paced), "too many failed sign-ins; try again in 1 second");
    EXPECT_EQ(paced.headers.get("retry-after"), "1");
  }
  // The same name from another address is not held up, so guesses made elsewhere cannot keep the
  // owner out.
  http::Response owner = login_from("127.0.0.1", "Pip", "right password");
  EXPECT_EQ(owner.status, 200) << owner.body;
  EXPECT_TRUE(owner.headers.get("set-cookie"));
  EXPECT_EQ(login_from("::1", "nobody", "guess").status, 401) << "another address and name are not held";
}

TEST_F(AccountRoutes, JoinRefusesAMadeUpTokenBeforeHashing) {
  std::string player;
  std::string path;
  {
    auto hold = state->db.hold();
    auto created = create_user(state->db.connection, "Pip", false).value();
    player = created.id;
    path = created.join_path;
  }
  auto join_with = [&](std::string_view token) {
    http::Request request = with_json(http::Request{}, R"({"token":")" + std::string(token) + R"(","password":"a new password"})");
    request.method = "POST";
    request.remote_address = "127.0.0.5";
    return call("/api/join", std::move(request));
  };
  // No user is found for this token's digest, so the join ends at the first look-up.
  http::Response made_up = join_with("0123456789abcdef");
  EXPECT_EQ(made_up.status, 404);
  EXPECT_EQ(error_of(made_up), "invite link is invalid or already used");
  // A successful join takes the invitation and stores the password in one transaction, so
  // repeating the token below finds nothing and gets the same 404 as a made-up one.
  http::Response joined = join_with(path.substr(6));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(body_of(joined)["id"], player);
  EXPECT_EQ(join_with(path.substr(6)).status, 404) << "an invitation works once";
}

TEST_F(AccountRoutes, ResetKeepsThePasswordAndTheEarlierLinks) {
  std::string gm = add_user("Gemma");
  std::string player;
  std::string first_path;
  {
    auto hold = state->db.hold();
    auto created = create_user(state->db.connection, "Pip", false).value();
    player = created.id;
    first_path = created.join_path;
    // The hash is stored directly, not through a join, which would use up the first link. The user
    // thus has both a password and an open invitation when the reset comes.
    ASSERT_TRUE(set_password_hash(state->db.connection, player, hash_password("old password").value()));
  }
  std::string world = add_world(gm);
  set_role(world, player, Role::player);
  http::Response reset = call_with_id("/api/users/{id}/invite", signed_in(gm, "POST"), player);
  ASSERT_EQ(reset.status, 200);
  // Held to the end of the test, as no further request follows. The reset only adds an invitation:
  // the old password still verifies and the first link can still be taken.
  auto hold = state->db.hold();
  auto row = user_by_id(state->db.connection, player).value();
  EXPECT_TRUE(verify_password("old password", *row->pw_hash));
  EXPECT_EQ(take_invite(state->db.connection, token_digest(first_path.substr(6))).value(), player);
}

}  // namespace
}  // namespace kestu::server
