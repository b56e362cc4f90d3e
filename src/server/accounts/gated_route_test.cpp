// Every gate on real requests through the router, on a real application state: who passes,
// who is refused and with which answer, and which check answers first when several fail.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/db/role.hpp"
#include "server/http/query.hpp"
#include "server/http/router.hpp"
#include "server/state/lifecycle.hpp"

namespace kestu::server {

namespace {

// A probe route's input: the query parameter "name".
struct ProbeName {
  std::string name;
};

// A probe route's input: the body as it is.
struct ProbeText {
  std::string text;
};

}  // namespace

// Receives the whole body before the handler runs, so a failed read becomes the answer and the
// handler never sees a partial text. The specialization stands outside the unnamed namespaces
// because it must be declared in a namespace that encloses its template.
template <>
struct RouteInput<ProbeText> {
  static boost::asio::awaitable<std::expected<ProbeText, http::Response>> read(http::Request& request) {
    auto text = co_await http::read_body(request);
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return ProbeText{std::move(*text)};
  }
};

// Looks only at the query string and awaits nothing; the co_return alone makes it a coroutine, as
// the common signature asks. Without "name" in the query the error it hands back is the answer the
// tests compare with missing_name.
template <>
struct RouteInput<ProbeName> {
  static boost::asio::awaitable<std::expected<ProbeName, http::Response>> read(http::Request& request) {
    auto name = http::query_text(request, "name");
    if (!name) co_return std::unexpected(std::move(name).error());
    co_return ProbeName{std::move(*name)};
  }
};

namespace {

namespace asio = boost::asio;

// Differs from the "GM only" that Gate::gm answers by itself, so a test can tell a route's own
// refusal text from the gate's.
constexpr std::string_view probe_refusal = "probe: the GM's own";

// The probes answer 200 with the caller their gate handed over: the account's id, or the
// member's id, role and world.
asio::awaitable<http::Reply> account_answer(const Account& account) { co_return http::text_response(200, account.id); }
// A player u1 in world w1 gets "u1 player w1". The parameter is only a reference held in the
// coroutine's frame, so the call must be awaited while the caller's context still lives, as the
// probes do.
asio::awaitable<http::Reply> member_answer(const MemberContext& member) {
  co_return http::text_response(200, member.user_id + " " + std::string(role_wire_name(member.role)) + " " + member.world_id);
}

asio::awaitable<http::Reply> probe_none(AppState&, http::Request&) { co_return http::text_response(200, "anyone"); }
asio::awaitable<http::Reply> probe_signed_in(AppState&, http::Request&, const Account& caller) {
  co_return co_await account_answer(caller);
}
asio::awaitable<http::Reply> probe_admin(AppState&, http::Request&, const Admin& caller) {
  co_return co_await account_answer(caller);
}
asio::awaitable<http::Reply> probe_gm_or_admin(AppState&, http::Request&, const GmOrAdmin& caller) {
  co_return co_await account_answer(caller);
}
asio::awaitable<http::Reply> probe_member(AppState&, http::Request&, const MemberContext& caller) {
  co_return co_await member_answer(caller);
}
asio::awaitable<http::Reply> probe_gm_or_assistant(AppState&, http::Request&, const GmOrAssistant& caller) {
  co_return co_await member_answer(caller);
}
asio::awaitable<http::Reply> probe_gm(AppState&, http::Request&, const Gm& caller) {
  co_return co_await member_answer(caller);
}
// Leaves the caller unnamed and echoes the input alone: a 200 with "x" shows that the role check
// and the input both passed, whichever came first.
asio::awaitable<http::Reply> probe_named(AppState&, http::Request&, const GmOrAssistant&, ProbeName input) {
  co_return http::text_response(200, input.name);
}

asio::awaitable<http::Reply> probe_none_body(AppState&, http::Request&, ProbeText input) {
  co_return http::text_response(200, input.text);
}
asio::awaitable<http::Reply> probe_gm_body(AppState&, http::Request&, const GmOrAssistant&, ProbeText input) {
  co_return http::text_response(200, input.text);
}

// Refuses a request without the header "x-knock", before any gate.
std::optional<http::Response> knock_first(const http::Request& request) {
  // An empty result lets the request go on to its gate. Only the header's presence counts, not its
  // value.
  if (request.headers.has("x-knock")) return std::nullopt;
  return http::text_response(400, "knock first");
}

// The rows with Rights::after_input repeat the handler and gate of the row before them, so a
// difference in their answers can come only from when the role is checked. The last row spells out
// arguments that the others leave to their defaults, because knock_first comes after them.
constexpr GatedRoute probe_routes[] = {
    route<probe_none>("GET", "/none", Gate::none),
    route<probe_signed_in>("GET", "/signed_in", Gate::signed_in),
    route<probe_admin>("GET", "/admin", Gate::admin),
    route<probe_gm_or_admin>("GET", "/gm_or_admin", {Gate::gm_or_admin, probe_refusal}),
    route<probe_member>("GET", "/member", Gate::member),
    route<probe_gm_or_assistant>("GET", "/gm_or_assistant", {Gate::gm_or_assistant, probe_refusal}),
    route<probe_gm>("GET", "/gm", Gate::gm),
    route<probe_named>("GET", "/role_before_input", {Gate::gm_or_assistant, probe_refusal}),
    route<probe_named>("GET", "/role_after_input", {Gate::gm_or_assistant, probe_refusal}, Rights::after_input),
    route<probe_none_body>("POST", "/body_none", Gate::none),
    route<probe_gm_body>("POST", "/body_after_role", {Gate::gm_or_assistant, probe_refusal}),
    route<probe_gm_body>("POST", "/body_before_role", {Gate::gm_or_assistant, probe_refusal}, Rights::after_input),
    route<probe_member>("GET", "/knock", Gate::member, Rights::before_input, {}, http::BodyDelivery::whole, knock_first),
};

// Joins the text without escaping, so a message must hold no double quote or backslash. "GM only"
// becomes {"error":"GM only"}, which the tests compare byte for byte.
std::string error_body(std::string_view message) { return R"({"error":")" + std::string(message) + R"("})"; }

const std::string not_signed_in = error_body("not signed in");
const std::string not_a_member = error_body("you are not a member of this game");
const std::string no_game = error_body("no game in session");
const std::string not_admin = error_body("server admin only");
const std::string not_gm = error_body("GM only");
const std::string gm_refusal = error_body(probe_refusal);
// Plain text, not wrapped by error_body: a query that lacks the field is answered without the JSON
// error object.
const std::string missing_name = "Failed to deserialize query string: missing field `name`";

// Holds the ids of six people who stand in different relations to one world, so that each gate has
// someone to admit and someone to refuse. The application state comes from the base fixture.
struct GatedRoutes : testing::AccountsFixture {
  http::Router router;
  std::string gm, assistant, player, observer, outsider, admin;
  std::string world;

  void SetUp() override {
    AccountsFixture::SetUp();
    add_routes(router, probe_routes);
    gm = add_user("Gemma");
    assistant = add_user("Ash");
    player = add_user("Pip");
    observer = add_user("Oscar");
    outsider = add_user("Uma");
    // The flag makes an administrator. Neither this account nor the outsider is given a role
    // below, so the tests can show that administering the server does not make one a member of the
    // world.
    admin = add_user("Ada", true);
    // The world's maker becomes its GM here, which is why no set_role follows for that id.
    world = add_world(gm);
    set_role(world, assistant, Role::assistant_gm);
    set_role(world, player, Role::player);
    set_role(world, observer, Role::observer);
  }

  // The answer to GET `target` for `user` (signed in), or for nobody when `user` is empty.
  http::Response get(std::string_view target, const std::string& user,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    // An empty id gives a bare request with no session at all, which is different from a session
    // the server would not recognise.
    http::Request request = user.empty() ? http::Request{} : signed_in(user);
    request.method = "GET";
    testing::set_target(request, std::string(target));
    for (auto& [name, value] : headers) request.headers.add(name, std::move(value));
    // The request is a local that the handlers use by reference; run drives the coroutine to its
    // end before this frame goes away.
    return testing::run(http::dispatch(router, state, request));
  }

  // Must keep the order and the spaces of member_answer: id, role, world.
  std::string member_body(const std::string& user, std::string_view role) const {
    return user + " " + std::string(role) + " " + world;
  }
};

TEST_F(GatedRoutes, EachGateAdmitsItsCallersAndRefusesTheRest) {
  struct Case {
    std::string_view path;
    const std::string* user;  // nobody when null
    int status;
    // Owns its text, since member_body returns a temporary that a view would outlive.
    std::string body;
  };
  // Gives both branches of the conditional below the same type, so no id is copied; get takes the
  // empty string as nobody.
  const std::string nobody;
  // The refusals also show the order within a gate. At "/gm_or_assistant" nobody gets 401, the
  // outsider gets "you are not a member of this game" and the player gets the route's own text:
  // sign-in, then membership, then role.
  const Case cases[] = {
      {"/none", nullptr, 200, "anyone"},
      {"/none", &player, 200, "anyone"},

      {"/signed_in", nullptr, 401, not_signed_in},
      {"/signed_in", &outsider, 200, outsider},
      {"/signed_in", &player, 200, player},

      {"/admin", nullptr, 401, not_signed_in},
      {"/admin", &admin, 200, admin},
      {"/admin", &gm, 403, not_admin},
      {"/admin", &outsider, 403, not_admin},

      {"/gm_or_admin", nullptr, 401, not_signed_in},
      {"/gm_or_admin", &admin, 200, admin},  // no member of the world, and needs none
      {"/gm_or_admin", &gm, 200, gm},
      {"/gm_or_admin", &assistant, 403, gm_refusal},
      {"/gm_or_admin", &player, 403, gm_refusal},
      {"/gm_or_admin", &outsider, 403, gm_refusal},

      {"/member", nullptr, 401, not_signed_in},
      {"/member", &admin, 403, not_a_member},
      {"/member", &outsider, 403, not_a_member},
      {"/member", &observer, 200, member_body(observer, "observer")},
      {"/member", &player, 200, member_body(player, "player")},
      {"/member", &assistant, 200, member_body(assistant, "assistant_gm")},
      {"/member", &gm, 200, member_body(gm, "gm")},

      {"/gm_or_assistant", nullptr, 401, not_signed_in},
      {"/gm_or_assistant", &admin, 403, not_a_member},
      {"/gm_or_assistant", &outsider, 403, not_a_member},
      {"/gm_or_assistant", &observer, 403, gm_refusal},
      {"/gm_or_assistant", &player, 403, gm_refusal},
      {"/gm_or_assistant", &assistant, 200, member_body(assistant, "assistant_gm")},
      {"/gm_or_assistant", &gm, 200, member_body(gm, "gm")},

      {"/gm", nullptr, 401, not_signed_in},
      {"/gm", &admin, 403, not_a_member},
      {"/gm", &outsider, 403, not_a_member},
      {"/gm", &observer, 403, not_gm},
      {"/gm", &player, 403, not_gm},
      {"/gm", &assistant, 403, not_gm},
      {"/gm", &gm, 200, member_body(gm, "gm")},
  };
  for (const Case& c : cases) {
    http::Response answer = get(c.path, c.user ? *c.user : nobody);
    // EXPECT lets the loop go on after a mismatch, and the label names the row that failed.
    EXPECT_EQ(answer.status, c.status) << c.path << " " << (c.user ? *c.user : "nobody");
    EXPECT_EQ(answer.body, c.body) << c.path << " " << (c.user ? *c.user : "nobody");
  }
}

TEST_F(GatedRoutes, WithoutARunningWorldOnlyAnAdministratorPassesTheGmOrAdministratorGate) {
  // The answers below mean nothing while the world still runs, so a failed stop ends the test.
  ASSERT_TRUE(testing::run(stop_world(*state)));
  EXPECT_EQ(get("/gm_or_admin", admin).body, admin);
  // The same caller passed this gate while the world ran. Without it there is no GM to be, and the
  // gate answers with its own refusal, not with the 409 of the gates that need a member.
  auto refused = get("/gm_or_admin", gm);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, gm_refusal);
  // The GM would pass all three with a running world, so the 409 can come only from the missing
  // game.
  for (std::string_view path : {"/member", "/gm_or_assistant", "/gm"}) {
    auto answer = get(path, gm);
    EXPECT_EQ(answer.status, 409) << path;
    EXPECT_EQ(answer.body, no_game) << path;
  }
}

// Before the input, the whole gate; after it, only the role: the sign-in and the membership
// still come first.
TEST_F(GatedRoutes, TheRoleCheckFallsBeforeOrAfterTheInputAsTheRouteSays) {
  struct Case {
    std::string_view target;
    const std::string* user;
    int status;
    std::string body;
  };
  // Several requests are wrong in two ways, so the answer tells which check ran first. The player
  // without a name gets 403 at "/role_before_input" but 400 at "/role_after_input"; with "name=x"
  // the latter reaches the role check and answers 403.
  const Case cases[] = {
      {"/role_before_input", &player, 403, gm_refusal},
      {"/role_before_input", &assistant, 400, missing_name},
      {"/role_before_input?name=x", &assistant, 200, "x"},
      {"/role_after_input", nullptr, 401, not_signed_in},
      {"/role_after_input", &outsider, 403, not_a_member},
      {"/role_after_input", &player, 400, missing_name},
      {"/role_after_input?name=x", &player, 403, gm_refusal},
      {"/role_after_input?name=x", &gm, 200, "x"},
  };
  for (const Case& c : cases) {
    http::Response answer = get(c.target, c.user ? *c.user : std::string());
    EXPECT_EQ(answer.status, c.status) << c.target << " " << (c.user ? *c.user : "nobody");
    EXPECT_EQ(answer.body, c.body) << c.target << " " << (c.user ? *c.user : "nobody");
  }
  ASSERT_TRUE(testing::run(stop_world(*state)));
  // This request lacks the name and the role as well as a running world. The 409 shows that the
  // world is looked up before the input is read, even when the role waits until after it.
  auto no_world = get("/role_after_input", player);
  EXPECT_EQ(no_world.status, 409);
  EXPECT_EQ(no_world.body, no_game);
}

// Takes away one obstacle at a time. Without the header, nobody and the outsider get the same 400,
// though the gate would answer them 401 and 403; with it, the gate's own answers appear.
TEST_F(GatedRoutes, ARoutesOwnFirstCheckAnswersBeforeItsGate) {
  auto refused = get("/knock", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "knock first");
  EXPECT_EQ(get("/knock", outsider).body, "knock first");
  EXPECT_EQ(get("/knock", "", {{"x-knock", "1"}}).body, not_signed_in);
  EXPECT_EQ(get("/knock", outsider, {{"x-knock", "1"}}).body, not_a_member);
  EXPECT_EQ(get("/knock", player, {{"x-knock", "1"}}).body, member_body(player, "player"));
}

// A body is received for a stranger unless the gate has signed its caller in first: it then
// draws on the signed-in users' budget, never on strangers' share.
TEST_F(GatedRoutes, ABodyIsReceivedAsSignedInOnlyOnceTheGateKnowsItsCaller) {
  struct Case {
    std::string_view path;
    const std::string* user;  // nobody when null
    bool signed_in;           // as the body is read
  };
  const Case cases[] = {
      {"/body_none", nullptr, false},
      {"/body_none", &player, false},  // a route without a gate never reads the cookie
      {"/body_after_role", &gm, true},
      {"/body_before_role", &player, true},  // the role is checked after the body
  };
  for (const Case& c : cases) {
    http::Request request = c.user ? signed_in(*c.user) : http::Request{};
    request.method = "POST";
    testing::set_target(request, std::string(c.path));
    // Empty until the body is asked for, which tells a body never read from one read for a
    // stranger.
    std::optional<bool> seen;
    // Captures the request that owns it, by reference. This holds because the request stays in
    // place until run has finished; moving it to another object first would leave the reference on
    // the old one.
    request.body_source = [&](std::optional<std::uint64_t>) -> asio::awaitable<std::expected<std::string, http::BodyReadError>> {
      // Notes the flag at the moment of reading, since its value before or after the dispatch
      // would not show what the read was charged to.
      seen = request.signed_in;
      co_return std::string("text");
    };
    // The answer is dropped on purpose: the player at "/body_before_role" lacks the role the gate
    // asks for, yet the body has been read by then.
    testing::run(http::dispatch(router, state, request));
    // Must stop here when the body was never read, because reading an empty optional is undefined.
    ASSERT_TRUE(seen.has_value()) << c.path;
    EXPECT_EQ(*seen, c.signed_in) << c.path;
  }
}

}  // namespace
}  // namespace kestu::server
