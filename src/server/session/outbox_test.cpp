#include "server/session/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/accounts/auth_test_fixture.hpp"

namespace kestu::server {
namespace {

// Everything the writer would take, as text, until the queue ends.
boost::asio::awaitable<std::vector<std::string>> drain(Outbox& outbox) {
  std::vector<std::string> frames;
  while (auto frame = co_await next_frame(outbox)) {
    frames.push_back(std::string(frame->text()));
    if (frame->last) break;
  }
  co_return frames;
}

// What is queued now, without waiting for more.
boost::asio::awaitable<std::vector<std::string>> drain_queued(Outbox& outbox) {
  close_outbox(outbox, false);
  co_return co_await drain(outbox);
}

TEST(Outbox, KeepsOrderAndEndsWithClosed) {
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  send(*outbox, NoticeMsg{"one"});
  send(*outbox, NoticeMsg{"two"});
  send_closed(*outbox, "the game was stopped");
  send(*outbox, NoticeMsg{"after the end"});
  EXPECT_EQ(testing::run(drain(*outbox)),
            (std::vector<std::string>{R"({"t":"notice","text":"one"})", R"({"t":"notice","text":"two"})",
                                      R"({"t":"closed","reason":"the game was stopped"})"}));
}

TEST(Outbox, AClientTooFarBehindIsClosedAndHoldsNoMore) {
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  std::string large(1024 * 1024, 'x');
  for (std::size_t i = 0; i <= outbox_byte_limit / large.size(); ++i) send(*outbox, NoticeMsg{large});
  send(*outbox, NoticeMsg{"later"});
  EXPECT_EQ(testing::run(drain(*outbox)),
            (std::vector<std::string>{R"({"t":"closed","reason":"the connection fell too far behind the table"})"}));
}

// One text queued for many connections reaches each, and counts in full against each queue:
// a client that stops reading is ended at its limit however many others hold the same text.
TEST(Outbox, ASharedTextReachesEveryQueueAndCountsAgainstEach) {
  boost::asio::io_context context;
  auto stalled = make_outbox(context.get_executor());
  auto reading = make_outbox(context.get_executor());
  const SharedText large = shared_server_msg_text(NoticeMsg{std::string(1024 * 1024, 'x')});
  send_shared_text(*reading, large);
  for (std::size_t i = 0; i <= outbox_byte_limit / large->text.size(); ++i) send_shared_text(*stalled, large);
  EXPECT_EQ(testing::run(drain(*stalled)),
            (std::vector<std::string>{R"({"t":"closed","reason":"the connection fell too far behind the table"})"}));
  close_outbox(*reading, false);
  EXPECT_EQ(testing::run(drain(*reading)), std::vector<std::string>{large->text});
}

// A batch of 9 MiB that sixty reading clients may see is held once: counted in every queue it
// would take the server-wide budget past 512 MiB and end five of them.
TEST(Outbox, ASharedTextCountsOnceAgainstTheBudgetUntilTheLastQueueLetsGo) {
  boost::asio::io_context context;
  const std::size_t before = bytes_held_by_outboxes();
  std::vector<std::shared_ptr<Outbox>> reading;
  for (int i = 0; i < 60; ++i) reading.push_back(make_outbox(context.get_executor()));
  const SharedText batch = shared_server_msg_text(NoticeMsg{std::string(9 * 1024 * 1024, 'x')});
  {
    WriterWakes wakes;
    for (const auto& outbox : reading) send_shared_text(*outbox, batch);
  }
  EXPECT_EQ(bytes_held_by_outboxes() - before, batch->text.size());
  for (std::size_t i = 0; i < reading.size(); ++i) {
    close_outbox(*reading[i], false);
    EXPECT_EQ(testing::run(drain(*reading[i])), std::vector<std::string>{batch->text}) << i;
    // Counted while any queue holds it, released with the last.
    EXPECT_EQ(bytes_held_by_outboxes() - before, i + 1 < reading.size() ? batch->text.size() : 0) << i;
  }
}

// Clients that stop reading in pairs, each pair holding its own two texts: past the budget the
// pair furthest behind is cut, and cutting goes on past the first of them, which freed
// nothing, until its texts are let go by both. A queue cut short keeps the `closed` it
// already ended with.
TEST(Outbox, PastTheBudgetQueuesSharingTextsAreCutUntilTheirMemoryIsFreed) {
  boost::asio::io_context context;
  const std::size_t mebibyte = 1024 * 1024;
  const std::size_t before = bytes_held_by_outboxes();
  auto text_of = [&](std::size_t mebibytes) {  // with its notice around it, exactly that size
    return shared_server_msg_text(NoticeMsg{std::string(mebibytes * mebibyte - 24, 'x')});
  };
  // Pair 0 holds 62 MiB, pairs 1 to 8 60 MiB each: 542 MiB once the last text is in.
  std::vector<std::pair<std::shared_ptr<Outbox>, std::shared_ptr<Outbox>>> pairs;
  for (std::size_t pair = 0; pair < 9; ++pair) {
    pairs.emplace_back(make_outbox(context.get_executor()), make_outbox(context.get_executor()));
    for (int i = 0; i < 2; ++i) {
      const SharedText text = text_of(pair == 0 ? 31 : 30);
      send_shared_text(*pairs.back().first, text);
      send_shared_text(*pairs.back().second, text);
    }
    if (pair == 0) send_closed(*pairs[0].first, "the game was stopped");
  }
  const std::string fell_behind = R"({"t":"closed","reason":"the connection fell too far behind the table"})";
  const std::string stopped = R"({"t":"closed","reason":"the game was stopped"})";
  EXPECT_EQ(bytes_held_by_outboxes() - before, 480 * mebibyte + fell_behind.size() + stopped.size());
  EXPECT_EQ(testing::run(drain(*pairs[0].first)), std::vector<std::string>{stopped});
  EXPECT_EQ(testing::run(drain(*pairs[0].second)), std::vector<std::string>{fell_behind});
  for (std::size_t pair = 1; pair < pairs.size(); ++pair) {
    close_outbox(*pairs[pair].first, false);
    close_outbox(*pairs[pair].second, false);
    EXPECT_EQ(testing::run(drain(*pairs[pair].first)).size(), 2u) << pair;
    EXPECT_EQ(testing::run(drain(*pairs[pair].second)).size(), 2u) << pair;
  }
  EXPECT_EQ(bytes_held_by_outboxes(), before);
}

// A join's welcome holds the whole world the user may see: it is queued whole however large,
// counted by neither limit, and what queues behind it counts as usual.
TEST(Outbox, AWelcomeIsQueuedWholeAndTheLimitsCountWhatQueuesBehindIt) {
  const std::size_t mebibyte = 1024 * 1024;
  const std::string notice(mebibyte - 24, 'x');  // with its notice around it, 1 MiB
  const std::string fell_behind = R"({"t":"closed","reason":"the connection fell too far behind the table"})";
  struct Case {
    std::size_t behind;  // MiB queued after the welcome
    bool kept;
  };
  for (Case c : {Case{63, true}, Case{64, true}, Case{65, false}}) {
    boost::asio::io_context context;
    const std::size_t before = bytes_held_by_outboxes();
    auto outbox = make_outbox(context.get_executor());
    send(*outbox, WelcomeMsg{SessionUser{"u", std::string(70 * mebibyte, 'w'), Role::gm}, {}, 1, {}});
    EXPECT_EQ(bytes_held_by_outboxes(), before) << c.behind;
    for (std::size_t i = 0; i < c.behind; ++i) send(*outbox, NoticeMsg{notice});
    EXPECT_EQ(bytes_held_by_outboxes() - before, c.kept ? c.behind * mebibyte : fell_behind.size()) << c.behind;
    const std::vector<std::string> got = testing::run(drain_queued(*outbox));
    if (c.kept) {
      ASSERT_EQ(got.size(), c.behind + 1);
      EXPECT_TRUE(got.front().starts_with(R"({"t":"welcome")")) << c.behind;
      EXPECT_GT(got.front().size(), 70 * mebibyte);
    } else {
      EXPECT_EQ(got, std::vector<std::string>{fell_behind});
    }
    EXPECT_EQ(bytes_held_by_outboxes(), before) << c.behind;
  }
}

TEST(Outbox, PastTheServerWideBudgetTheQueuesHoldingTheMostAreCutFirst) {
  boost::asio::io_context context;
  const std::string mebibyte(1024 * 1024 - 24, 'x');  // with its notice around it, 1 MiB
  auto fill = [&](Outbox& outbox, std::size_t mebibytes) {
    for (std::size_t i = 0; i < mebibytes; ++i) send(outbox, NoticeMsg{mebibyte});
  };
  // Eight stalled clients holding 55 to 62 MiB each, and one that keeps up with 1 MiB: 469 MiB,
  // under the 512 MiB that all queues may hold together.
  std::vector<std::shared_ptr<Outbox>> stalled;
  for (std::size_t i = 0; i < 8; ++i) {
    stalled.push_back(make_outbox(context.get_executor()));
    fill(*stalled.back(), 55 + i);
  }
  auto keeping_up = make_outbox(context.get_executor());
  fill(*keeping_up, 1);
  // A newcomer taking the whole past the budget ends only the largest queue, not itself.
  auto newcomer = make_outbox(context.get_executor());
  fill(*newcomer, 44);
  const std::string fell_behind = R"({"t":"closed","reason":"the connection fell too far behind the table"})";
  EXPECT_EQ(testing::run(drain(*stalled[7])), std::vector<std::string>{fell_behind});
  for (std::size_t i = 0; i < 7; ++i) {
    close_outbox(*stalled[i], false);
    EXPECT_EQ(testing::run(drain(*stalled[i])).size(), 55 + i) << i;
  }
  close_outbox(*keeping_up, false);
  EXPECT_EQ(testing::run(drain(*keeping_up)).size(), 1u);
  close_outbox(*newcomer, false);
  EXPECT_EQ(testing::run(drain(*newcomer)).size(), 44u);
}

TEST(Outbox, DiscardingDropsWhatIsQueued) {
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  send(*outbox, NoticeMsg{"queued"});
  close_outbox(*outbox, true);
  send(*outbox, NoticeMsg{"later"});
  EXPECT_TRUE(testing::run(drain(*outbox)).empty());
}

// The game stops while the connection's messages still wait for the world thread: the stop
// queues `closed`, then the first waiting message finds the world gone and discards the queue.
// The client is still told why its connection ends, last.
TEST(Outbox, DiscardingKeepsTheClosedTheQueueEndsWith) {
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  const std::size_t before = bytes_held_by_outboxes();
  send(*outbox, NoticeMsg{"answer to an earlier message"});
  send_shared_text(*outbox, shared_server_msg_text(NoticeMsg{"a batch for the table"}));
  send_closed(*outbox, "the game was stopped");
  close_outbox(*outbox, true);
  send(*outbox, NoticeMsg{"later"});
  const std::string stopped = R"({"t":"closed","reason":"the game was stopped"})";
  EXPECT_EQ(bytes_held_by_outboxes() - before, stopped.size());
  EXPECT_EQ(testing::run(drain(*outbox)), std::vector<std::string>{stopped});
  EXPECT_EQ(bytes_held_by_outboxes(), before);
}

// One user's joins waiting for their welcome turn, each with the queue it joins with.
struct Join {
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<std::optional<bool>> took = std::make_shared<std::optional<bool>>();
};

// Runs what is ready; the context runs out of work each time.
void run_ready(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

Join wait_for_turn(boost::asio::io_context& context, std::string user_id) {
  Join join{make_outbox(context.get_executor())};
  boost::asio::co_spawn(
      context,
      [](std::shared_ptr<Outbox> outbox, std::string user, std::shared_ptr<std::optional<bool>> took)
          -> boost::asio::awaitable<void> { *took = co_await take_welcome_turn(*outbox, std::move(user), [] {}); }(
          join.outbox, std::move(user_id), join.took),
      boost::asio::detached);
  run_ready(context);
  return join;
}

WelcomeMsg welcome_of(std::string_view user_id) { return WelcomeMsg{SessionUser{std::string(user_id), "U", Role::player}, {}, 1, {}}; }

// A user's tabs that read nothing hold one welcome between them, however many join: the next
// join waits until the welcome before it is sent, taken by the writer and let go. Another
// user's join never waits for them.
TEST(WelcomeTurns, OneUsersJoinsWaitWhileTheirWelcomeBeforeIsUnsent) {
  boost::asio::io_context context;
  Join first = wait_for_turn(context, "mo");
  ASSERT_EQ(*first.took, true);
  Join second = wait_for_turn(context, "mo");
  Join third = wait_for_turn(context, "mo");
  Join other = wait_for_turn(context, "pip");
  EXPECT_FALSE(second.took->has_value());
  EXPECT_FALSE(third.took->has_value());
  EXPECT_EQ(*other.took, true);

  send(*first.outbox, welcome_of("mo"));
  run_ready(context);
  EXPECT_FALSE(second.took->has_value());
  // The writer holds the welcome while it writes it: the turn is held too.
  std::optional<OutgoingFrame> writing = testing::run(next_frame(*first.outbox));
  ASSERT_TRUE(writing && writing->welcome);
  run_ready(context);
  EXPECT_FALSE(second.took->has_value());
  EXPECT_FALSE(third.took->has_value());
  // Sent: the newest waiting join goes next, the one before it waits on.
  writing.reset();
  run_ready(context);
  EXPECT_EQ(*third.took, true);
  EXPECT_FALSE(second.took->has_value());
  // A welcome discarded unsent gives the turn back as a sent one does.
  send(*third.outbox, welcome_of("mo"));
  close_outbox(*third.outbox, true);
  run_ready(context);
  EXPECT_EQ(*second.took, true);
  // A join refused before its welcome gives the turn back with its queue.
  Join fourth = wait_for_turn(context, "mo");
  EXPECT_FALSE(fourth.took->has_value());
  second.outbox.reset();
  run_ready(context);
  EXPECT_EQ(*fourth.took, true);
}

// A waiting join that goes away (its connection's task is destroyed) leaves the line and takes
// no turn with it.
TEST(WelcomeTurns, AJoinThatGoesAwayWhileWaitingLeavesTheLine) {
  boost::asio::io_context context;
  Join holder = wait_for_turn(context, "ada");
  ASSERT_EQ(*holder.took, true);
  Join patient = wait_for_turn(context, "ada");
  {
    boost::asio::io_context leaving;
    Join gone = wait_for_turn(leaving, "ada");
    EXPECT_FALSE(gone.took->has_value());
  }  // its coroutine is destroyed with its context, still waiting
  holder.outbox.reset();
  run_ready(context);
  EXPECT_EQ(*patient.took, true);
  patient.outbox.reset();
  Join later = wait_for_turn(context, "ada");
  EXPECT_EQ(*later.took, true);
}

// Two writers on two contexts wait for frames; a fan-out under WriterWakes queues a message
// for each at once, and each writer wakes only when the fan-out is over.
TEST(Outbox, WriterWakesHoldsTheWakingUntilItEnds) {
  boost::asio::io_context first, second;
  auto first_outbox = make_outbox(first.get_executor());
  auto second_outbox = make_outbox(second.get_executor());
  std::vector<std::string> first_got, second_got;
  auto take_one = [](Outbox& outbox, std::vector<std::string>& got) -> boost::asio::awaitable<void> {
    if (auto frame = co_await next_frame(outbox)) got.push_back(std::string(frame->text()));
  };
  boost::asio::co_spawn(first, take_one(*first_outbox, first_got), boost::asio::detached);
  boost::asio::co_spawn(second, take_one(*second_outbox, second_got), boost::asio::detached);
  first.poll();
  second.poll();
  {
    WriterWakes wakes;
    send(*first_outbox, NoticeMsg{"one"});
    send(*second_outbox, NoticeMsg{"two"});
    send(*first_outbox, NoticeMsg{"three"});
    first.poll();
    second.poll();
    EXPECT_TRUE(first_got.empty());
    EXPECT_TRUE(second_got.empty());
  }
  first.poll();
  second.poll();
  EXPECT_EQ(first_got, (std::vector<std::string>{R"({"t":"notice","text":"one"})"}));
  EXPECT_EQ(second_got, (std::vector<std::string>{R"({"t":"notice","text":"two"})"}));
  // The third message was queued behind the first all along.
  EXPECT_EQ(testing::run(drain_queued(*first_outbox)), (std::vector<std::string>{R"({"t":"notice","text":"three"})"}));
}

}  // namespace
}  // namespace kestu::server
