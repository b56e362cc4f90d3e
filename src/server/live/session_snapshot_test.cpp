/*
 * Checks session_snapshot_due alone, with sessions joined to a fixture world and its snapshot
 * fields set by hand; no snapshot is taken.
 */
#include "server/live/session_snapshot.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/session/outbox.hpp"
#include "server/session/session_table.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SessionSnapshot, DueForTheFirstGmLevelArrivalOrAfterAnHourWithoutOne) {
  struct Case {
    const char* name;
    Role arriving;
    std::vector<SessionUser> connected;
    bool taken_before;
    // Unset means no GM-level user is recorded as having left, which after an earlier snapshot is
    // not due however long ago that was.
    std::optional<milliseconds> gm_left_ago;
    bool due;
  };
  const Case cases[] = {
      {"first gm after the launch", Role::gm, {}, false, std::nullopt, true},
      {"first assistant after the launch", Role::assistant_gm, {player_user}, false, std::nullopt, true},
      {"a gm is already connected", Role::gm, {gm_user}, false, std::nullopt, false},
      {"an assistant is already connected", Role::gm, {assistant_user}, false, std::nullopt, false},
      {"players never take one", Role::player, {}, false, std::nullopt, false},
      {"observers never take one", Role::observer, {}, false, std::nullopt, false},
      {"taken, no gm has left since", Role::gm, {}, true, std::nullopt, false},
      {"taken, last gm left 3599.9 s ago", Role::gm, {}, true, milliseconds(3599900), false},
      {"taken, last gm left 3600 s ago", Role::gm, {}, true, milliseconds(3600000), true},
      {"taken, player arrives after hours", Role::player, {}, true, milliseconds(9000000), false},
  };
  // Lies far enough ahead that subtracting the longest absence, 2.5 hours, still gives a time
  // later than the real clock's.
  const auto now = std::chrono::steady_clock::now() + std::chrono::hours(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldFixture fx;
    boost::asio::io_context context;
    // The arriving user is not joined, matching the real order in which the check runs before the
    // join.
    for (const SessionUser& user : c.connected) join_session(fx.world, user, make_outbox(context.get_executor()));
    fx.world.session_snapshot_taken = c.taken_before;
    if (c.gm_left_ago) fx.world.last_gm_left = now - *c.gm_left_ago;
    else if (c.connected.empty()) fx.world.last_gm_left.reset();
    EXPECT_EQ(session_snapshot_due(fx.world, c.arriving, now), c.due);
  }
}

}  // namespace
}  // namespace kestu::server
