/*
 * Tests for accounts: user names, tokens, Argon2 password hashes, role names, session cookies, the
 * first administrator, and the sign-in and role gates. The plain tests call one function and
 * compare its result with a table of cases. The AccountsFixture tests work on an application state
 * opened for the test: they add users, launch a world and set roles in it, then send requests with
 * real session cookies through the gates. Coroutines are driven with testing::run, which hands
 * back their result, and code that uses the database connection directly takes state->db.hold()
 * first.
 */
#include "server/accounts/auth.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/http/static_files.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

using testing::AccountsFixture;

// What a route's gate makes of `request` before its input: the sign-in, then the membership of
// the running world, then the role check of `gate`. The member on success.
ApiResult<MemberContext> through_gate(AppState& state, const http::Request& request, Gate gate) {
  // The sign-in comes first, so a bad cookie gives its 401 before the running world is looked at.
  auto account = testing::run(session_user(state, request));
  if (!account) return std::unexpected(std::move(account).error());
  Admission admission{std::move(*account), std::nullopt};
  // The rule keeps its default rights, before_input, so the one admit call below does both the
  // membership and the role check. Its refusal text stays empty, which suits the gates with fixed
  // texts.
  GateRule rule;
  rule.gate = gate;
  auto admitted = testing::run(admit(state, admission, rule, InputSide::before));
  if (!admitted) return std::unexpected(std::move(admitted).error());
  // admit fills the member for the member gates alone. With another gate, such as Gate::admin,
  // this optional would be empty, so callers must pass a member gate.
  return std::move(*admission.member);
}

// Counts pieces, not bytes: 64 times a two-byte piece gives 128 bytes. Zero or a negative count
// gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(UserName, TrimmedAndCountedInCharacters) {
  struct Case {
    std::string requested;
    std::optional<std::string> stored;  // none: refused
  };
  // The literal with the em space is split before "Ann" because a hex escape takes in as many hex
  // digits as follow, and the A would become part of \x83. The limit is tested from both sides, 64
  // passing and 65 refused, with characters of one and two bytes; the four-byte one passes at 64,
  // which is 256 bytes.
  const Case cases[] = {
      {"  Ann \t", "Ann"},
      {"\xe2\x80\x83" "Ann" "\xe3\x80\x80", "Ann"},  // em space and ideographic space are White_Space
      {"Mary Ann", "Mary Ann"},
      {" \n ", std::nullopt},
      {"", std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {repeat("é", 64), repeat("é", 64)},  // 128 bytes, 64 characters
      {repeat("é", 65), std::nullopt},
      {repeat("\xf0\x9f\x90\x89", 64), repeat("\xf0\x9f\x90\x89", 64)},  // four bytes each
  };
  for (const auto& c : cases) {
    auto name = check_user_name(c.requested);
    if (c.stored) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(name) << c.requested;
      EXPECT_EQ(*name, *c.stored);
    } else {
      ASSERT_FALSE(name) << c.requested;
      EXPECT_EQ(name.error().status, 400);
      EXPECT_EQ(name.error().message, "name must be 1–64 characters");
    }
  }
}

TEST(Tokens, IdsAndHexTokensHaveTheirAlphabets) {
  // Both values are random, so one draw could fit the alphabet by luck; fifty make a stray
  // character likely to show.
  for (int i = 0; i < 50; ++i) {
    auto id = new_random_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(shared::is_valid_id(*id)) << *id;
    auto token = new_hex_token();
    ASSERT_TRUE(token);
    // 64 hex digits stand for 32 bytes. The search below also rejects upper-case digits.
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
  }
}

TEST(Password, HashIsArgon2idPhcWithFreshSalt) {
  auto first = hash_password("correct horse");
  auto second = hash_password("correct horse");
  ASSERT_TRUE(first && second);
  // Memory in KiB (19456 is 19 MiB), two passes, one lane. The prefix ends with the '$' before the
  // salt, so what follows it is salt, '$', output.
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  std::string rest = first->substr(prefix.size());
  // The index of this '$' within the rest is also the length of the salt.
  auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  // Base64 carries 6 bits a character: 16 bytes are 128 bits, which need 22 characters, and 32
  // bytes are 256 bits, which need 43.
  EXPECT_EQ(dollar, 22u) << "16-byte salt, unpadded base64";
  EXPECT_EQ(rest.size() - dollar - 1, 43u) << "32-byte output, unpadded base64";
  // The same password hashed twice must differ because of the salt, and both hashes must still
  // verify.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(verify_password("correct horse", *first));
  EXPECT_TRUE(verify_password("correct horse", *second));
}

TEST(Password, VerifiesWithTheStoredParametersAndNeverFails) {
  auto made_here = hash_password("pässwörd ✓");
  ASSERT_TRUE(made_here);
  // Made by Python's argon2-cffi with parameters of its own.
  const std::string other_id = "$argon2id$v=19$m=4096,t=3,p=2$dPnhzNgVbqERQ2hO$zl4OQx46osQsAuLt+wQ5KjhF+2Vy19uw";
  // Another variant, Argon2i, with other costs. It can match only if the variant and the costs are
  // taken from the stored string and not from the constants used for new hashes.
  const std::string other_i = "$argon2i$v=19$m=1024,t=1,p=1$c29tZXNhbHRzYWx0$Jv7veeswmCoulkA99eAJG2YYTxJzHR/l5rlHJmNlTbI";
  struct Case {
    std::string password, stored;
    bool matches;
  };
  // Near misses differ in a single accent, so passwords are compared without folding. Malformed
  // strings and foreign formats must answer false rather than report an error. The last case gives
  // its length, 16, explicitly: built from the bare literal, the string would stop at the NUL
  // after 14 characters and lose the '$' behind it.
  const Case cases[] = {
      {"pässwörd ✓", *made_here, true},
      {"passwörd ✓", *made_here, false},
      {"", *made_here, false},
      {"hunter2 – ünïcode", other_id, true},
      {"hunter2 – unicode", other_id, false},
      {"hunter2 secret", other_i, true},
      {"anything", "", false},
      {"anything", "not a hash", false},
      {"anything", "$argon2id$v=19$m=19456,t=2,p=1$", false},             // no salt, no output
      {"anything", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx0", false},  // no output
      {"anything", "$argon2id$v=19$m=x,t=2,p=1$c29tZXNhbHRzYWx0$Jv7veeswmCoulkA99eAJG2YYTxJzHR/l5rlHJmNlTbI", false},
      {"anything", "$2b$12$C6UzMDM.H6dfI/f/IKcEeO5Yc1E3X5tW5n1P8f4mhXz1dqlL7C6Wq", false},  // bcrypt
      {"anything", std::string("$argon2id$v=19\0$", 16), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.stored), c.matches) << c.stored;
}

TEST(Password, OffThreadJobsAnswerLikeTheDirectOnes) {
  const Principal caller = stranger_at({127, 0, 0, 1});
  auto hashed = testing::run(hash_password_off_thread(caller, "eight chars"));
  ASSERT_TRUE(hashed);
  // The star unwraps the job's own result, so what is checked is the match and not merely that the
  // job ran.
  EXPECT_TRUE(*testing::run(verify_password_off_thread(caller, "eight chars", *hashed)));
  EXPECT_FALSE(*testing::run(verify_password_off_thread(caller, "nine chars", *hashed)));
}

TEST(Role, ReadsExactlyTheFourWireNames) {
  EXPECT_EQ(json::read<Role>("observer").value(), Role::observer);
  EXPECT_EQ(json::read<Role>("player").value(), Role::player);
  EXPECT_EQ(json::read<Role>("assistant_gm").value(), Role::assistant_gm);
  EXPECT_EQ(json::read<Role>("gm").value(), Role::gm);
  // Names are matched with their case, and an empty string does not fall back to a default role.
  for (const char* wrong : {"GM", "Player", "admin", ""}) {
    auto role = json::read<Role>(wrong);
    ASSERT_FALSE(role) << wrong;
    EXPECT_NE(role.error().message.find("unknown variant"), std::string::npos) << role.error().message;
    // The error must also list the accepted names; one of them stands in for the list here.
    EXPECT_NE(role.error().message.find("`assistant_gm`"), std::string::npos) << role.error().message;
  }
  // A number is no wire form of a role.
  EXPECT_FALSE(json::read<Role>(json::Value(3)));
}

TEST(SessionCookie, AttributesInOrder) {
  // A fixed clock makes the dates exact. The lifetime of 630720000 seconds is 7300 days of 86400
  // seconds, or twenty years of 365 days; five leap days on the way turn 14 November 2023 into 9
  // November 2043.
  const std::int64_t now = 1700000000;
  const std::string plain = "kestu_session=" + std::string(64, 'a') +
                            "; HttpOnly; SameSite=Lax; Path=/; Max-Age=630720000; Expires=" + http::http_date(now + 630720000);
  EXPECT_EQ(session_cookie(std::string(64, 'a'), now, false), plain);
  EXPECT_EQ(session_cookie(std::string(64, 'a'), now, true), plain + "; Secure");
  EXPECT_EQ(http::http_date(now + 630720000), "Mon, 09 Nov 2043 22:13:20 GMT");
  // Browsers match a cookie by name, domain and path, so the removal has to repeat Path=/ or the
  // old cookie would stay. Expires lies 365 days before `now`.
  EXPECT_EQ(session_cookie_removal(now), "kestu_session=; Path=/; Max-Age=0; Expires=Mon, 14 Nov 2022 22:13:20 GMT");
}

// ---------------------------------------------------------------------------------------
// Users and the first start

TEST_F(AccountsFixture, CreateUserRefusesAsciiCaseTwinsOnly) {
  std::string ann = add_user("Ann");
  {
    // The connection is used directly in this block, so the hold covers all of it. add_user takes
    // a hold of its own and is therefore called before.
    auto hold = state->db.hold();
    auto twin = create_user(state->db.connection, "aNN", false);
    ASSERT_FALSE(twin);
    EXPECT_EQ(twin.error().status, 409);
    EXPECT_EQ(twin.error().message, "a user with that name exists");
    ASSERT_TRUE(create_user(state->db.connection, "änn", false));
    auto accented = create_user(state->db.connection, "Änn", true);
    ASSERT_TRUE(accented) << "case of non-ASCII letters makes a different name";
    // Six characters of "/join/" and 64 of the token make 70; substr(6) further down cuts the
    // token out again.
    EXPECT_EQ(accented->join_path.size(), 70u);
    EXPECT_TRUE(accented->join_path.starts_with("/join/"));
    auto row = user_by_id(state->db.connection, accented->id);
    // Two layers: the query succeeded, and it found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->name, "Änn");
    EXPECT_TRUE((*row)->admin);
    // A new user has no password hash until one is set.
    EXPECT_FALSE((*row)->pw_hash);
    // The link's token is what the invitation is found by.
    auto invited = take_invite(state->db.connection, token_digest(accented->join_path.substr(6)));
    ASSERT_TRUE(invited);
    EXPECT_EQ(*invited, accented->id);
    // Ann, änn and Änn: the refused twin left no row behind.
    EXPECT_EQ(count_users(state->db.connection).value(), 3);
  }
}

TEST_F(AccountsFixture, BootstrapMakesTheAdministratorAndANewLinkEachStartUntilUsed) {
  auto first = bootstrap_admin(*state);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->starts_with("/join/"));
  EXPECT_EQ((*first)->size(), 70u);
  std::string admin_id;
  {
    auto hold = state->db.hold();
    auto users = list_users(state->db.connection);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->front().name, "Gamemaster");
    EXPECT_TRUE(users->front().admin);
    admin_id = users->front().id;
    EXPECT_FALSE(user_by_id(state->db.connection, admin_id).value()->pw_hash);
  }

  auto second = bootstrap_admin(*state);
  ASSERT_TRUE(second && *second);
  // Each start makes a new token, while the count below shows that the administrator is reused and
  // not created again.
  EXPECT_NE(**first, **second);
  {
    auto hold = state->db.hold();
    EXPECT_EQ(count_users(state->db.connection).value(), 1);
    // Both links stay valid.
    EXPECT_EQ(take_invite(state->db.connection, token_digest((*first)->substr(6))).value(), admin_id);
    EXPECT_EQ(take_invite(state->db.connection, token_digest((*second)->substr(6))).value(), admin_id);
    // Setting a password is what ends the links: the next start succeeds but gives none.
    ASSERT_TRUE(set_password_hash(state->db.connection, admin_id, hash_password("set by join").value()));
  }
  auto after_password = bootstrap_admin(*state);
  ASSERT_TRUE(after_password);
  EXPECT_FALSE(*after_password);
}

TEST_F(AccountsFixture, BootstrapGivesNothingBesideOtherUsers) {
  add_user("Gamemaster", true);
  add_user("Player");
  auto result = bootstrap_admin(*state);
  // The outer result says that the call worked, the inner optional whether there is a link.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << "two users: no link, even though nobody has a password";

  AccountsFixture::TearDown();
  AccountsFixture::SetUp();
  add_user("Lonely");  // a single user who is no administrator
  result = bootstrap_admin(*state);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// ---------------------------------------------------------------------------------------
// Gates

TEST_F(AccountsFixture, SignedInGateRefusals) {
  std::string ann = add_user("Ann", true);
  http::Request none;
  http::Request other_cookies;
  other_cookies.headers.add("Cookie", "theme=dark; lang=en");
  http::Request unknown;
  // A well-formed token without a session row, which is told apart from having no session cookie
  // at all.
  unknown.headers.add("Cookie", "kestu_session=" + std::string(64, '0'));
  http::Request orphan;
  {
    // A session whose user row is gone (foreign keys off for this one statement's setup).
    auto hold = state->db.hold();
    ASSERT_TRUE(execute_batch(state->db.connection, "PRAGMA foreign_keys = OFF"));
    // The row is stored under the token's digest, while the cookie below carries the token itself.
    ASSERT_TRUE(insert_session(state->db.connection, token_digest(std::string(64, 'f')), "Gone000000000000"));
    ASSERT_TRUE(execute_batch(state->db.connection, "PRAGMA foreign_keys = ON"));
  }
  orphan.headers.add("Cookie", "kestu_session=" + std::string(64, 'f'));

  struct Case {
    const http::Request* request;
    std::string message;
  };
  const Case cases[] = {{&none, "not signed in"},
                        {&other_cookies, "not signed in"},
                        {&unknown, "session expired"},
                        {&orphan, "user removed"}};
  // No world runs in this test, yet the gate answers with the 401 text and not with "no game in
  // session", which shows that the sign-in is judged first.
  for (const auto& c : cases) {
    auto account = testing::run(session_user(*state, *c.request));
    ASSERT_FALSE(account) << c.message;
    EXPECT_EQ(account.error().status, 401);
    EXPECT_EQ(account.error().message, c.message);
    // The member and GM gates pass the same refusal on.
    EXPECT_EQ(through_gate(*state, *c.request, Gate::gm).error().message, c.message);
  }

  auto account = testing::run(session_user(*state, signed_in(ann)));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, ann);
  EXPECT_EQ(account->name, "Ann");
  EXPECT_TRUE(account->admin);
}

TEST_F(AccountsFixture, MemberAndGmGatesByRole) {
  std::string admin = add_user("Admin", true);
  std::string gm = add_user("Gemma");
  http::Request admin_request = signed_in(admin);
  // No world runs: 409 for everybody, administrators too.
  for (Gate gate : {Gate::member, Gate::gm}) {
    auto refused = through_gate(*state, admin_request, gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().message, "no game in session");
  }

  std::string world = add_world(gm);
  struct Case {
    std::optional<Role> role;
    int member_status;  // 200: passes
    int gm_status;
    std::string gm_message;
  };
  // Without a membership both gates give the same text, because admit stops at the membership and
  // never reaches the role check. An assistant GM does not count as GM for Gate::gm.
  const Case cases[] = {
      {std::nullopt, 403, 403, "you are not a member of this game"},
      {Role::observer, 200, 403, "GM only"},
      {Role::player, 200, 403, "GM only"},
      {Role::assistant_gm, 200, 403, "GM only"},
      {Role::gm, 200, 200, ""},
  };
  std::string user = add_user("Someone");
  // One session serves all the cases: the role is looked up for each request, so a change takes
  // effect without a new sign-in.
  http::Request request = signed_in(user);
  for (const auto& c : cases) {
    // set_role writes the role and then syncs the live members of the world, which is already
    // running here.
    set_role(world, user, c.role);
    auto member = through_gate(*state, request, Gate::member);
    auto gm_context = through_gate(*state, request, Gate::gm);
    if (c.member_status == 200) {
      ASSERT_TRUE(member);
      EXPECT_EQ(member->user_id, user);
      EXPECT_EQ(member->name, "Someone");
      EXPECT_EQ(member->role, *c.role);
      EXPECT_EQ(member->world_id, world);
    } else {
      ASSERT_FALSE(member);
      EXPECT_EQ(member.error().status, c.member_status);
    }
    if (c.gm_status == 200) {
      ASSERT_TRUE(gm_context);
      EXPECT_EQ(gm_context->world_id, world);
    } else {
      ASSERT_FALSE(gm_context);
      EXPECT_EQ(gm_context.error().status, c.gm_status);
      EXPECT_EQ(gm_context.error().message, c.gm_message);
    }
  }
  // An administrator is no member by being one.
  EXPECT_EQ(through_gate(*state, admin_request, Gate::member).error().message, "you are not a member of this game");
}

TEST_F(AccountsFixture, StillRunningHoldsOnlyForTheSameWorld) {
  std::string gm = add_user("Gemma");
  std::string first = add_world(gm, "First");
  EXPECT_TRUE(check_still_running(*state, first));
  // Launching a second world takes the place of the first, so work begun in the first must be
  // refused although a game is in session.
  std::string second = add_world(gm, "Second");
  auto moved_on = check_still_running(*state, first);
  ASSERT_FALSE(moved_on);
  EXPECT_EQ(moved_on.error().status, 409);
  EXPECT_EQ(moved_on.error().message, "no game in session");
  ASSERT_TRUE(testing::run(stop_world(*state)));
  // Once the world is stopped, its own id no longer passes either.
  EXPECT_FALSE(check_still_running(*state, second));
}

TEST_F(AccountsFixture, MeViewShowsTheRunningWorldAndTheRoleNow) {
  std::string admin = add_user("Admin \"A\"", true);
  auto quiet = testing::run(me_view(*state, Account{admin, "Admin \"A\"", true}));
  ASSERT_TRUE(quiet);
  // A raw string ends at the parenthesis followed by a quote, so the first piece is {"id":" and
  // the next one starts with the quote that closes the id. With no world running, world and role
  // are written as null, not left out.
  EXPECT_EQ(write_me(*quiet), R"({"id":")" + admin + R"(","name":"Admin \"A\"","admin":true,"world":null,"role":null})");

  std::string gm = add_user("Gemma");
  std::string world = add_world(gm);
  // The account passed in says "Admin" although the stored name is longer, and the text further
  // down shows "Admin": the view takes the name from the account it is given.
  auto outsider = testing::run(me_view(*state, Account{admin, "Admin", true}));
  ASSERT_TRUE(outsider);
  ASSERT_TRUE(outsider->world);
  EXPECT_EQ(outsider->world->id, world);
  // Someone who is no member still sees which world runs, but has no role in it.
  EXPECT_FALSE(outsider->role);

  set_role(world, admin, Role::assistant_gm);
  auto member = testing::run(me_view(*state, Account{admin, "Admin", true}));
  ASSERT_TRUE(member);
  EXPECT_EQ(member->role, Role::assistant_gm);
  std::string text = write_me(*member);
  // Only the start and the end of the text are compared, which leaves the world's fields after its
  // id open.
  EXPECT_TRUE(text.starts_with(R"({"id":")" + admin + R"(","name":"Admin","admin":true,"world":{"id":")" + world))
      << text;
  EXPECT_TRUE(text.ends_with(R"(},"role":"assistant_gm"})")) << text;
}

TEST_F(AccountsFixture, StartSessionStoresOnlyTheDigest) {
  std::string ann = add_user("Ann");
  auto cookie = testing::run(start_session(*state, ann, false));
  ASSERT_TRUE(cookie);
  ASSERT_TRUE(cookie->starts_with("kestu_session="));
  // "kestu_session=" is 14 characters long, and the 64 after it are the token.
  std::string token = cookie->substr(14, 64);
  auto hold = state->db.hold();
  EXPECT_EQ(session_user_id(state->db.connection, token_digest(token)).value(), ann);
  // Looking up the raw token finds nothing, so a stored value is not itself what a cookie carries.
  EXPECT_FALSE(session_user_id(state->db.connection, token).value());
}

}  // namespace
}  // namespace kestu::server
