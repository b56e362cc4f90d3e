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
  while (auto frame = co_await next_frame(*outbox)) got->push_back(frame->text);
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

// A player gains a hidden token through its actor; the change tells nobody of the token, so a
// session that was there holds less than one that joins after it.
TEST(FanOut, SessionsOfOneUserThatHoldDifferentDocumentsAreToldApart) {
  const std::string hero = id16("hero");
  Document scout = doc("scout", DocKind::token, R"({"link":true,"actor":")" + hero + R"(","hidden":true})", "scene");
  scout.ownership.default_level = AccessLevel::observer;
  TableFixture fx({visible_scene("scene"), doc("hero", DocKind::actor), scout});
  Connection before = fx.connect(player_user);
  ASSERT_TRUE(fx.apply(gm_user, {UpdateOp{hero, 0, parse_json("{}"), owned_by(player_user.id)}}));
  Connection after = fx.connect(player_user);
  EXPECT_NE(fx.held(before), fx.held(after));
  fx.told(before);
  fx.told(after);

  // A change to the scene looks at its tokens again: the first session is sent the scout.
  ASSERT_TRUE(fx.apply(gm_user, {update("scene", R"({"name":"Cave"})")}));
  std::vector<std::string> to_before = fx.told(before), to_after = fx.told(after);
  ASSERT_EQ(to_before.size(), 1u);
  ASSERT_EQ(to_after.size(), 1u);
  EXPECT_NE(to_before[0].find(scout.id), std::string::npos);
  EXPECT_EQ(to_after[0].find(scout.id), std::string::npos);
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
