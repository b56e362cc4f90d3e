/*
 * Checks the lane's bounds and its order in one run. While the only thread is held, jobs from four
 * addresses and two users are submitted and each acceptance or refusal is compared; then the
 * thread is let go and the recorded labels must show users first, with turns taken inside each
 * group.
 */
#include "server/accounts/password_lane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestu::server {
namespace {

using namespace std::chrono_literals;

// One thread held by a first job until released, so that what is queued behind it shows the
// lane's order and its bounds.
TEST(PasswordLane, UsersFirstThenStrangersInTurnWithinTheirBounds) {
  // What the jobs touch outlives the lane, and the first job is released on every way out.
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> all_done;
  // The accepted jobs that leave a label: a1, a2, b1, c1, u1, u2 and v1. The holding job records
  // nothing.
  const std::size_t expected = 7;
  std::promise<void> release;
  std::promise<void> holding;
  auto released = release.get_future().share();
  PasswordLane lane(PasswordLaneLimits{
      .threads = 1, .per_principal = 2, .strangers_per_thread = 3, .strangers_first_job_per_thread = 4});
  // Declared after the lane and so destroyed before it: when an ASSERT leaves early, the held job
  // is released before the lane's destructor joins its thread.
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // A second set_value on the promise would throw, and both now and the destructor come here.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Release() { now(); }
  } releasing{release};
  ASSERT_TRUE(lane.submit(signed_in_user("holder"), [&] {
    holding.set_value();
    released.wait();
  }));
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready) << "the lane's thread took the first job";

  auto job = [&](std::string label) {
    return [&, label] {
      std::lock_guard hold(mutex);
      order.push_back(label);
      if (order.size() == expected) all_done.set_value();
    };
  };
  const Principal a = stranger_at({127, 0, 0, 5});
  const Principal b = stranger_at({127, 0, 0, 6});
  const Principal c = stranger_at({127, 0, 0, 7});
  const Principal d = stranger_at({127, 0, 0, 8});
  // The strangers' count goes 1, 2 with a1 and a2, and b1 makes it 3. b2 meets the bound of 3,
  // while c1, a first job, has a bound of 4 and fills it, so d1 is refused.
  EXPECT_TRUE(lane.submit(a, job("a1")));
  EXPECT_TRUE(lane.submit(a, job("a2")));
  EXPECT_FALSE(lane.submit(a, job("a3"))) << "past the address's share";
  EXPECT_TRUE(lane.submit(b, job("b1")));
  EXPECT_FALSE(lane.submit(b, job("b2"))) << "past the strangers' bound";
  EXPECT_TRUE(lane.submit(c, job("c1"))) << "a first job has a little more room";
  EXPECT_FALSE(lane.submit(d, job("d1"))) << "but not without end";
  EXPECT_TRUE(lane.submit(signed_in_user("u"), job("u1")));
  EXPECT_TRUE(lane.submit(signed_in_user("u"), job("u2")));
  EXPECT_FALSE(lane.submit(signed_in_user("u", {127, 0, 0, 8}), job("u3"))) << "a user's share wherever it connects from";
  EXPECT_TRUE(lane.submit(signed_in_user("v"), job("v1")));

  releasing.now();
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard hold(mutex);
  // v1 runs before u2 and a2 comes last, because a key with a second job waits until the other
  // keys have had their turn.
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "v1", "u2", "a1", "b1", "c1", "a2"}));
}

}  // namespace
}  // namespace kestu::server
