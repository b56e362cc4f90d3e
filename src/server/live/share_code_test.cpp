/*
 * Shares progress on block b1 between fixture members and compares the entry's whole `codes` value
 * or the refusal text. ShareWorld supplies the entry and its readers, users writes progress
 * records both for the setup and for the expected result, and outcome performs the share.
 */
#include "server/live/share_code.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// Joins the members in ShareWorld but gets no access in coded_entry, so only the access check can
// keep this player out.
const SessionUser hidden_player{id16("hidden"), "Hidden", Role::player};

Document coded_entry(std::string_view users_json) {
  // The `tried` record is there to show that a share leaves it alone.
  Document entry = doc("entry", DocKind::entry,
                       fmt::format(R"({{"codes":{{"b1":{{"users":{},"tried":{{"x":1}}}}}}}})", users_json));
  for (const SessionUser* reader : {&gm_user, &player_user, &other_player, &observer_user}) {
    entry.ownership.users[reader->id] = AccessLevel::observer;
  }
  return entry;
}

// An entry every member but `hidden_player` may read, with the given decoding record of block b1.
struct ShareWorld : WorldFixture {
  explicit ShareWorld(std::string_view users_json) : WorldFixture({coded_entry(users_json)}) {
    world.members.push_back(hidden_player);
  }
};

// Returns the refusal, or the codes after the share. The change stays in `fx`, so later calls in a
// test build on it.
std::string outcome(WorldFixture& fx, const SessionUser& sharer, std::vector<std::string> with = {},
                    std::string_view block = "b1") {
  auto shared = share_code(fx.world, sharer, "batch", id16("entry"), std::string(block), with);
  if (!shared) return shared.error();
  return json::write(find_doc(fx.world, id16("entry"))->data["codes"]);
}

// Writes pairs in the order given. An expected value must list them in the order the written JSON
// has, since the comparison is on text.
std::string users(std::initializer_list<std::pair<const SessionUser*, std::string_view>> progress) {
  std::string out = "{";
  for (const auto& [user, value] : progress) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"("{}":{})", user->id, value);
  }
  return out + "}";
}

TEST(ShareCode, RaisesOnlyThoseBelowTheSharer) {
  // Players at 0 (absent) and 60; the sharer at 40; the tried record stays.
  ShareWorld fx(users({{&player_user, "40"}, {&other_player, "60"}}));
  // The observer rises from nothing to 40 and the player at 60 is untouched. The GM and the hidden
  // player don't appear: one is passed over for the role, the other for lack of access.
  EXPECT_EQ(outcome(fx, player_user), "{\"b1\":{\"tried\":{\"x\":1},\"users\":" +
                                          users({{&observer_user, "40"}, {&other_player, "60"}, {&player_user, "40"}}) +
                                          "}}");
}

TEST(ShareCode, SharedPercentIsClampedWhole) {
  struct Case {
    std::string_view recorded;
    std::string_view shared;
  };
  // 12.9 is cut to 12, while the string "50" and -3 both count as nothing decoded; an empty
  // `shared` marks those refusals.
  for (const Case& c : {Case{"100", "100"}, Case{"12.9", "12"}, Case{R"("50")", ""}, Case{"-3", ""}}) {
    ShareWorld fx(users({{&player_user, c.recorded}}));
    std::string result = outcome(fx, player_user, {other_player.id});
    if (c.shared.empty()) {
      EXPECT_EQ(result, "You haven't decoded any of it yet.") << c.recorded;
    } else {
      EXPECT_NE(result.find(fmt::format(R"("{}":{})", other_player.id, c.shared)), std::string::npos)
          << c.recorded << " " << result;
    }
  }
}

TEST(ShareCode, NoRecipientAndOtherRefusals) {
  ShareWorld fx(users({{&player_user, "40"}, {&gm_user, "30"}}));
  const std::string nobody = "They already have as much of it as you.";
  // The GM is at 30, below the sharer's 40, so it is the role and not the progress that rules them
  // out.
  EXPECT_EQ(outcome(fx, player_user, {gm_user.id}), nobody);
  EXPECT_EQ(outcome(fx, player_user, {player_user.id}), nobody);
  EXPECT_EQ(outcome(fx, player_user, {id16("stranger"), "Other"}), nobody);
  // A player who cannot see the entry is never raised, even when named.
  EXPECT_EQ(outcome(fx, player_user, {hidden_player.id}), nobody);
  EXPECT_EQ(outcome(fx, player_user, {}, "b2"), "You haven't decoded any of it yet.");
  EXPECT_EQ(outcome(fx, hidden_player), "That entry isn't here.");
  // A GM shares their own record like anyone else.
  EXPECT_NE(outcome(fx, gm_user, {other_player.id}).find(fmt::format(R"("{}":30)", other_player.id)), std::string::npos);
  // The assistant gets past the access check without being listed on the entry, and is refused
  // only for having no progress.
  EXPECT_EQ(outcome(fx, assistant_user), "You haven't decoded any of it yet.");
  // Sharing enters no one's undo history.
  EXPECT_TRUE(fx.world.history[gm_user.id].undo.empty());
}

}  // namespace
}  // namespace kestu::server
