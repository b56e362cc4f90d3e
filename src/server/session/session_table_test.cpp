// The fan-out of kept batches to the sessions at the table, on a running world over a real
// world.sqlite: what each session is told, and which sessions share one held view.

#include "server/session/session_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

const SessionUser third_player{id16("third"), "Third", Role::player};
const SessionUser fourth_player{id16("fourth"), "Fourth", Role::player};

struct Connection {
  std::uint64_t id = 0;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
};

boost::asio::awaitable<void> take_frames(std::shared_ptr<Outbox> outbox, std::shared_ptr<std::vector<std::string>> got) {
  while (auto frame = co_await next_frame(*outbox)) got->push_back(std::string(frame->text()));
}

// Sessions whose writers run on `writers`: polling it hands each connection what was queued
// for it.
struct TableFixture : WorldFixture {
  boost::asio::io_context writers;

  explicit TableFixture(const std::vector<Document>& docs) : WorldFixture(docs) { world.on_batch_applied = fan_out_batch; }

  Connection connect(const SessionUser& user) {
    Connection connection{0, make_outbox(writers.get_executor())};
    connection.id = join_session(world, user, connection.outbox);
    boost::asio::co_spawn(writers, take_frames(connection.outbox, connection.got), boost::asio::detached);
    return connection;
  }

  // A member's connection, joined as the world's members give them at this moment.
  std::optional<Connection> join_member(std::string_view user_id) {
    Connection connection{0, make_outbox(writers.get_executor())};
    auto joined = join_member_session(world, user_id, connection.outbox);
    boost::asio::co_spawn(writers, take_frames(connection.outbox, connection.got), boost::asio::detached);
    writers.restart();
    writers.poll();
    if (!joined) {
      EXPECT_TRUE(connection.got->empty());
      return std::nullopt;
    }
    connection.id = joined->id;
    EXPECT_EQ(joined->user, world.sessions->sessions.at(connection.id).user);
    return connection;
  }

  const HeldView* held(const Connection& connection) const { return world.sessions->sessions.at(connection.id).held.get(); }

  // The `applied` and `revealed` messages the connection got since the last look.
  std::vector<std::string> told(const Connection& connection) {
    writers.poll();
    std::vector<std::string> messages;
    for (std::string& text : *connection.got)
      if (text.starts_with(R"({"t":"applied")") || text.starts_with(R"({"t":"revealed")")) messages.push_back(std::move(text));
    connection.got->clear();
    return messages;
  }
};

std::string without_batch(std::string text) {
  const std::string batch = R"("batch":"batch-1",)";
  if (auto at = text.find(batch); at != std::string::npos) text.erase(at, batch.size());
  return text;
}

TEST(FanOut, GmLevelUsersShareOneHeldViewAndOnlyTheAuthorGetsItsBatchBack) {
  TableFixture fx({visible_scene("scene"), doc("tok", DocKind::token, R"({"x":1})", "scene")});
  Connection gm = fx.connect(gm_user);
  Connection assistant = fx.connect(assistant_user);
  Connection player = fx.connect(player_user);
  EXPECT_EQ(fx.held(gm), fx.held(assistant));
  EXPECT_NE(fx.held(gm), fx.held(player));

  ASSERT_TRUE(fx.apply(gm_user, {update("tok", R"({"x":5})")}));
  std::vector<std::string> to_gm = fx.told(gm), to_assistant = fx.told(assistant), to_player = fx.told(player);
  ASSERT_EQ(to_gm.size(), 1u);
  ASSERT_EQ(to_assistant.size(), 1u);
  EXPECT_NE(to_gm[0].find(R"("batch":"batch-1")"), std::string::npos);
  EXPECT_EQ(to_assistant[0].find(R"("batch")"), std::string::npos);
  EXPECT_EQ(without_batch(to_gm[0]), to_assistant[0]);
  EXPECT_EQ(to_player, to_assistant);
}

// An entry owned by the player; the other player knows Elvish, the third and fourth know only
// "common". All but the owner are players of the same role with the same rights to the entry.
TEST(FanOut, EachUserIsToldWhatTheySeeAndUsersWhoSeeAlikeAreToldAlike) {
  Document lore = doc("lore", DocKind::entry,
                      R"({"body":{"html":"<p data-lang=elvish>Mae govannen</p><div class=\"secret\" id=\"door\">The door is false</div>"}})");
  lore.ownership = owned_by(player_user.id, AccessLevel::observer);
  Document grants = doc("grants", DocKind::setting, R"({"grants":{")" + other_player.id + R"(":"Elvish"}})");
  grants.type = "languages";
  TableFixture fx({lore, grants});
  Connection owner = fx.connect(player_user);
  Connection elf = fx.connect(other_player);
  Connection third_a = fx.connect(third_player);
  Connection third_b = fx.connect(third_player);
  Connection fourth = fx.connect(fourth_player);
  EXPECT_EQ(fx.held(third_a), fx.held(third_b));
  EXPECT_NE(fx.held(third_a), fx.held(fourth));

  // The door is revealed to the other player alone.
  ASSERT_TRUE(fx.apply(gm_user, {update("lore", R"({"reveals":{"door":[")" + other_player.id + R"("]}})")}));
  std::vector<std::string> to_owner = fx.told(owner), to_elf = fx.told(elf), to_third_a = fx.told(third_a),
                           to_third_b = fx.told(third_b), to_fourth = fx.told(fourth);
  ASSERT_EQ(to_owner.size(), 1u);
  EXPECT_NE(to_owner[0].find("The door is false"), std::string::npos);
  EXPECT_NE(to_owner[0].find("Mae govannen"), std::string::npos);
  ASSERT_EQ(to_elf.size(), 2u);
  EXPECT_NE(to_elf[0].find(R"(<div class=\"revealed\" id=\"door\">The door is false</div>)"), std::string::npos) << to_elf[0];
  EXPECT_NE(to_elf[0].find("Mae govannen"), std::string::npos);
  EXPECT_EQ(to_elf[1], R"({"t":"revealed","entries":[")" + lore.id + R"("]})");
  ASSERT_EQ(to_third_a.size(), 1u);
  EXPECT_EQ(to_third_a[0].find("The door is false"), std::string::npos);
  EXPECT_EQ(to_third_a[0].find("Mae govannen"), std::string::npos);
  EXPECT_NE(to_third_a[0], to_owner[0]);
  EXPECT_NE(to_third_a[0], to_elf[0]);
  EXPECT_EQ(to_third_b, to_third_a);
  EXPECT_EQ(to_fourth, to_third_a);

  // The third player learns Elvish: both their sessions get the entry again, in plain words;
  // the fourth, whose languages stay, is told nothing of it.
  ASSERT_TRUE(fx.apply(gm_user, {update("grants", R"({"grants":{")" + third_player.id + R"(":"Elvish"}})")}));
  to_third_a = fx.told(third_a);
  to_third_b = fx.told(third_b);
  to_fourth = fx.told(fourth);
  ASSERT_EQ(to_third_a.size(), 1u);
  EXPECT_NE(to_third_a[0].find("Mae govannen"), std::string::npos);
  EXPECT_NE(to_third_a[0].find(lore.id), std::string::npos);
  EXPECT_EQ(to_third_b, to_third_a);
  ASSERT_EQ(to_fourth.size(), 1u);
  EXPECT_EQ(to_fourth[0].find(lore.id), std::string::npos);
}

// A hidden token linked to an actor is seen by the actor's owners alone: when the actor changes
// hands, the batch takes the token from the former owner and gives it to the new one.
TEST(FanOut, AHiddenLinkedTokenFollowsItsActorsOwnership) {
  const std::string hero = id16("hero");
  Document scout = doc("scout", DocKind::token, R"({"link":true,"actor":")" + hero + R"(","hidden":true})", "scene");
  TableFixture fx({visible_scene("scene"), owned(doc("hero", DocKind::actor), player_user), scout});
  Connection former = fx.connect(player_user);
  Connection next = fx.connect(other_player);
  fx.told(former);
  fx.told(next);

  ASSERT_TRUE(fx.apply(gm_user, {UpdateOp{hero, 0, parse_json("{}"), owned_by(other_player.id)}}));
  std::vector<std::string> to_former = fx.told(former), to_next = fx.told(next);
  ASSERT_EQ(to_former.size(), 1u);
  ASSERT_EQ(to_next.size(), 1u);
  EXPECT_NE(to_former[0].find(R"({"c":"remove","id":")" + scout.id + R"(","kind":"token"})"), std::string::npos) << to_former[0];
  EXPECT_NE(to_next[0].find(R"({"c":"upsert","doc":{"id":")" + scout.id), std::string::npos) << to_next[0];
  // Both now hold what a fresh join of their user holds, and share its held view.
  Connection former_again = fx.connect(player_user);
  Connection next_again = fx.connect(other_player);
  EXPECT_EQ(fx.held(former_again), fx.held(former));
  EXPECT_EQ(fx.held(next_again), fx.held(next));
}

// A link to an entry, wherever a reader's copy shows it, is hidden once the GM hides the entry:
// the player holding the copy is sent it again, with the link's label gone.
TEST(FanOut, EveryPlaceThatShowsALinkIsSentAgainWhenItsTargetIsHidden) {
  const std::string traitor = id16("traitor");
  const std::string mention = R"(<p>Ask <span data-mention=\")" + traitor + R"(\">the traitor</span></p>)";
  const std::string reference = "@UUID[JournalEntry." + traitor + "]{the traitor}";
  struct Case {
    std::string_view name;
    Document holder;
  };
  auto shared = [](Document d) {
    d.ownership.default_level = AccessLevel::observer;
    return d;
  };
  const Case cases[] = {
      {"entry html", shared(doc("holder", DocKind::entry, R"({"body":{"html":")" + mention + R"("}})"))},
      {"entry markdown", shared(doc("holder", DocKind::entry, R"({"body":{"markdown":")" + reference + R"("}})"))},
      {"entry original", shared(doc("holder", DocKind::entry, R"({"body":{"original":")" + mention + R"("}})"))},
      {"entry pin", shared(doc("holder", DocKind::entry, R"({"pins":[{"entry":")" + traitor + R"(","label":"the traitor"}]})"))},
      {"page text", shared(doc("holder", DocKind::page, R"({"text":{"content":")" + mention + R"("}})", "journal"))},
      {"page markdown", shared(doc("holder", DocKind::page, R"({"text":{"markdown":")" + reference + R"("}})", "journal"))},
      {"chat content", shared(doc("holder", DocKind::chat_message, R"({"content":")" + mention + R"("})"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture fx({shared(doc("traitor", DocKind::entry, R"({"name":"Lord Vexx"})")), shared(doc("journal", DocKind::journal)),
                     c.holder});
    Connection player = fx.connect(player_user);
    fx.told(player);

    ASSERT_TRUE(fx.apply(gm_user, {UpdateOp{traitor, 0, parse_json("{}"), Ownership{}}}));
    std::vector<std::string> to_player = fx.told(player);
    ASSERT_EQ(to_player.size(), 1u);
    EXPECT_NE(to_player[0].find(c.holder.id), std::string::npos) << to_player[0];
    EXPECT_EQ(to_player[0].find("the traitor"), std::string::npos) << to_player[0];
    Connection fresh = fx.connect(player_user);
    EXPECT_EQ(fx.held(fresh), fx.held(player));

    // Shown again, the link comes back.
    ASSERT_TRUE(fx.apply(gm_user, {UpdateOp{traitor, 0, parse_json("{}"), visible_to_all}}));
    to_player = fx.told(player);
    ASSERT_EQ(to_player.size(), 1u);
    EXPECT_NE(to_player[0].find("the traitor"), std::string::npos) << to_player[0];
  }
}

// An assistant GM's role is lowered, or she is removed, after the gate read her role and before
// her join. The join goes by the member list as it is then: she joins as a player and is sent
// nothing only GM-level users see, or, removed, joins nothing.
TEST(Join, AMemberJoinsWithTheRoleTheMembersGiveThemAtTheJoin) {
  TableFixture fx({visible_scene("scene"), doc("plans", DocKind::entry)});
  Connection gm = fx.connect(gm_user);
  const SessionUser lowered{assistant_user.id, assistant_user.name, Role::player};
  struct Case {
    std::vector<SessionUser> members_at_join;
    std::optional<SessionUser> joined_as;
  };
  const Case cases[] = {
      {{gm_user, assistant_user, player_user}, assistant_user},
      {{gm_user, lowered, player_user}, lowered},
      {{gm_user, player_user}, std::nullopt},
  };
  for (const Case& c : cases) {
    reload_members(fx.world, {gm_user, assistant_user, player_user});  // as the gate read them
    reload_members(fx.world, c.members_at_join);
    const std::size_t sessions_before = fx.world.sessions->sessions.size();
    std::optional<Connection> joined = fx.join_member(assistant_user.id);
    ASSERT_EQ(joined.has_value(), c.joined_as.has_value());
    if (!joined) {
      EXPECT_EQ(fx.world.sessions->sessions.size(), sessions_before);
      continue;
    }
    const SessionUser& user = fx.world.sessions->sessions.at(joined->id).user;
    EXPECT_EQ(user, *c.joined_as);
    ASSERT_FALSE(joined->got->empty());
    const std::string& welcome = joined->got->front();
    ASSERT_TRUE(welcome.starts_with(R"({"t":"welcome")"));
    EXPECT_NE(welcome.find(id16("scene")), std::string::npos);
    EXPECT_EQ(welcome.find(id16("plans")) != std::string::npos, is_gm_level(user)) << welcome;
    // Nor does a change to what only GM-level users see reach a lowered session.
    fx.told(*joined);
    ASSERT_TRUE(fx.apply(gm_user, {update("plans", R"({"x":1})")}));
    EXPECT_EQ(fx.told(*joined).size(), is_gm_level(user) ? 1u : 0u);
    leave_session(fx.world, joined->id);
  }
  fx.told(gm);
}

// A sender that floods the table with broadcasts past its allowance, or too large, is told so
// once an interval for each reason, not once a broadcast.
TEST(Broadcasts, ASenderIsToldOfDroppedBroadcastsOnceAnIntervalForEachReason) {
  TableFixture fx({visible_scene("scene")});
  Connection sender = fx.connect(player_user);
  Connection watcher = fx.connect(other_player);
  const auto started = std::chrono::steady_clock::now();
  std::size_t relayed = 0, too_fast = 0, too_large = 0;
  const std::string piece(16 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) {
    auto notice = relay_broadcast(fx.world, sender.id, id16("scene"), json::Value(piece));
    if (!notice) ++relayed;
    else if (*notice == broadcast_too_fast_text) ++too_fast;
    else ADD_FAILURE() << *notice;
    if (i == 1000) {
      // A broadcast too large is a reason of its own: told at once, then not again.
      for (int j = 0; j < 3; ++j)
        if (relay_broadcast(fx.world, sender.id, id16("scene"), json::Value(std::string(65 * 1024, 'y')))) ++too_large;
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // About a second's worth of the allowance goes out; the rest is dropped.
  EXPECT_GE(relayed, 15u);
  EXPECT_LT(relayed, 2000u);
  EXPECT_GE(too_fast, 1u);
  EXPECT_LE(too_fast, 1u + static_cast<std::size_t>(seconds.count())) << seconds.count() << " s";
  EXPECT_GE(too_large, 1u);
  EXPECT_LE(too_large, 1u + static_cast<std::size_t>(seconds.count()));
  fx.told(watcher);
}

// A user's broadcast allowance: a second's worth at once, then what time refills, never more
// than a second's worth however long the pause.
TEST(BroadcastAllowance, ASecondsWorthAtOnceThenWhatTimeRefills) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BroadcastAllowance allowance{1000, start};
  struct Step {
    milliseconds at;
    std::size_t size;
    bool taken;
  };
  const Step steps[] = {
      {milliseconds(0), 600, true},     {milliseconds(0), 400, true},    {milliseconds(0), 1, false},
      {milliseconds(100), 101, false},  {milliseconds(100), 100, true},  {milliseconds(10'000), 1001, false},
      {milliseconds(10'000), 1000, true}, {milliseconds(10'500), 500, true}, {milliseconds(10'500), 1, false},
  };
  for (const Step& step : steps)
    EXPECT_EQ(take_broadcast_bytes(allowance, step.size, 1000, start + step.at), step.taken)
        << step.at.count() << " ms, " << step.size << " bytes";
}

}  // namespace
}  // namespace kestu::server
