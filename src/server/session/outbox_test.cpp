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
    frames.push_back(frame->text);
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
  for (std::size_t i = 0; i <= outbox_byte_limit / large->size(); ++i) send_shared_text(*stalled, large);
  EXPECT_EQ(testing::run(drain(*stalled)),
            (std::vector<std::string>{R"({"t":"closed","reason":"the connection fell too far behind the table"})"}));
  close_outbox(*reading, false);
  EXPECT_EQ(testing::run(drain(*reading)), std::vector<std::string>{*large});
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

// Two writers on two contexts wait for frames; a fan-out under WriterWakes queues a message
// for each at once, and each writer wakes only when the fan-out is over.
TEST(Outbox, WriterWakesHoldsTheWakingUntilItEnds) {
  boost::asio::io_context first, second;
  auto first_outbox = make_outbox(first.get_executor());
  auto second_outbox = make_outbox(second.get_executor());
  std::vector<std::string> first_got, second_got;
  auto take_one = [](Outbox& outbox, std::vector<std::string>& got) -> boost::asio::awaitable<void> {
    if (auto frame = co_await next_frame(outbox)) got.push_back(frame->text);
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
