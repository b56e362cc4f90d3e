#include "server/session/outbox.hpp"

#include <gtest/gtest.h>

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

TEST(Outbox, DiscardingDropsWhatIsQueued) {
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  send(*outbox, NoticeMsg{"queued"});
  close_outbox(*outbox, true);
  send(*outbox, NoticeMsg{"later"});
  EXPECT_TRUE(testing::run(drain(*outbox)).empty());
}

}  // namespace
}  // namespace kestu::server
