// Reveal when seen on a running world over a real world.sqlite, with a joined player session.

#include "server/live/reveal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/session/outbox.hpp"
#include "server/session/session_table.hpp"
#include "server/world/access.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// With the default level at none, the player has no access until a grant names them.
Document hidden_entry(std::string_view stem, std::string_view data_json) {
  Document entry = doc(stem, DocKind::entry, data_json);
  entry.ownership.default_level = AccessLevel::none;
  return entry;
}

// Visible by default, because a token the player has no access to is skipped and would reveal
// nothing.
Document seen_token(std::string_view stem, std::string_view data_json) {
  Document token = doc(stem, DocKind::token, data_json, "scene");
  token.ownership.default_level = AccessLevel::observer;
  return token;
}

// Takes the stem, not the finished id. The document must exist, as the result of the lookup is
// dereferenced unchecked.
bool player_sees(const LiveWorld& world, std::string_view stem) {
  return access_level(world.docs, player_user, *find_doc(world, id16(stem))) != AccessLevel::none;
}

TEST(RevealWhenSeen, ATokenWithoutItsOwnLinkRevealsTheEntryAboutItsActorWithTheSmallestId) {
  const std::string hero = id16("hero");
  // Shared by entrya and entryb, so only their ids decide between them; entryb is listed first in
  // the fixture.
  const std::string about_hero = R"({"name":"Hero","revealWhenSeen":true,"actor":")" + hero + R"("})";
  WorldFixture fx({
      visible_scene("scene"),
      doc("hero", DocKind::actor),
      hidden_entry("entryb", about_hero),
      hidden_entry("entrya", about_hero),
      hidden_entry("entryc", R"({"name":"Other","revealWhenSeen":true,"actor":"Nobody0000000000"})"),
      seen_token("theroa", R"({"actor":")" + hero + R"("})"),
      seen_token("therob", R"({"actor":")" + hero + R"("})"),
      seen_token("tlinked", R"({"entry":")" + id16("entryc") + R"(","actor":")" + hero + R"("})"),
  });
  // Lends its executor to the session's outbox; the test never runs it.
  boost::asio::io_context context;
  const std::uint64_t session = join_session(fx.world, player_user, make_outbox(context.get_executor()));

  // Two tokens of the same actor in one report lead to one entry.
  reveal_when_seen(fx.world, session, {id16("theroa"), id16("therob")});
  EXPECT_TRUE(player_sees(fx.world, "entrya"));
  // Marked and about the hero too, but its id is not the smallest.
  EXPECT_FALSE(player_sees(fx.world, "entryb"));
  // Marked as well, but about an actor that neither reported token names.
  EXPECT_FALSE(player_sees(fx.world, "entryc"));

  // A token's own link wins over its actor.
  reveal_when_seen(fx.world, session, {id16("tlinked")});
  EXPECT_TRUE(player_sees(fx.world, "entryc"));
  // The link is settled first, so the hero's entries aren't consulted for this token.
  EXPECT_FALSE(player_sees(fx.world, "entryb"));
}

}  // namespace
}  // namespace kestu::server
