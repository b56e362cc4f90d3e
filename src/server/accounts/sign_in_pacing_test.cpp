/*
 * Checks the pacing rules through the public functions, with made-up times instead of the real
 * clock. A table of cases replays earlier attempts into fresh tables and then compares the wait
 * for one more attempt. Two further tests cover the rounding for Retry-After and the bound on the
 * tables under a flood of failures. The expected numbers follow from the constants in the header,
 * so a change there has to be carried over here.
 */
#include "server/accounts/sign_in_pacing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestu::server {
namespace {

using std::chrono::seconds;

// Keys that differ in their last byte only, which is enough to count as separate addresses.
ClientAddressKey address(unsigned char last) { return ClientAddressKey{127, 0, 0, last}; }

// The cases fill these fields by position, so a new field belongs at the end.
struct Attempt {
  bool failed = true;
  std::string name;
  unsigned char from = 1;
  seconds at{0};
  int times = 1;          // repeated at the same moment
  bool spread = false;    // each repetition under its own name (name + index)
  bool scattered = false; // each repetition from its own address (from + index)
};

struct PacingCase {
  const char* what;
  std::vector<Attempt> before;
  Attempt asked;  // the attempt whose wait is looked up
  seconds wait;
};

// Several counts can run at once in a case, and the longest wait is the one seen. Forty failures
// from one address give a run pause of 900 seconds and an address wait of 10, so 900 is expected.
// Forty from another address leave the name's bucket at 40 of 100, so the owner waits zero.
TEST(SignInPacing, WaitsFollowTheThreeCounts) {
  const PacingCase cases[] = {
      {"the free failures leave the next try alone", {{true, "alice", 1, seconds{0}, 4}}, {true, "alice", 1}, seconds{0}},
      {"the fifth failure starts a one-second pause", {{true, "alice", 1, seconds{0}, 5}}, {true, "alice", 1}, seconds{1}},
      {"the pause has run out a second later", {{true, "alice", 1, seconds{0}, 5}}, {true, "alice", 1, seconds{1}}, seconds{0}},
      {"each further failure doubles it", {{true, "alice", 1, seconds{0}, 8}}, {true, "alice", 1}, seconds{8}},
      {"the pause stops growing at its longest", {{true, "alice", 1, seconds{0}, 40}}, {true, "alice", 1}, seconds{900}},
      {"names are counted with ASCII case ignored", {{true, "Alice", 1, seconds{0}, 5}}, {true, "ALICE", 1}, seconds{1}},
      {"another name from the same address is not held", {{true, "alice", 1, seconds{0}, 8}}, {true, "bob", 1}, seconds{0}},
      {"the owner's address is not held by an attacker's failures",
       {{true, "alice", 5, seconds{0}, 40}},
       {true, "alice", 1},
       seconds{0}},
      {"a success clears the run of its address",
       {{true, "alice", 1, seconds{0}, 8}, {false, "alice", 1, seconds{0}}},
       {true, "alice", 1},
       seconds{0}},
      {"a run is forgotten after a day", {{true, "alice", 1, seconds{0}, 8}}, {true, "alice", 1, seconds{24 * 3600}}, seconds{0}},
      {"one address spreading over many names fills its bucket",
       {{true, "name", 1, seconds{0}, 30, true}},
       {true, "fresh", 1},
       seconds{10}},
      {"the address bucket drains one failure per interval",
       {{true, "name", 1, seconds{0}, 30, true}},
       {true, "fresh", 1, seconds{10}},
       seconds{0}},
      {"another address is not held by that bucket", {{true, "name", 1, seconds{0}, 30, true}}, {true, "fresh", 2}, seconds{0}},
      {"many addresses at one name fill the name's bucket",
       {{true, "gm", 10, seconds{0}, 100, false, true}},
       {true, "gm", 200},
       seconds{3}},
      {"an address that signed in as the name is not held by its bucket",
       {{false, "gm", 1, seconds{0}}, {true, "gm", 10, seconds{0}, 100, false, true}},
       {true, "gm", 1},
       seconds{0}},
      {"a known address's own failures still pace it",
       {{false, "gm", 1, seconds{0}}, {true, "gm", 1, seconds{0}, 5}},
       {true, "gm", 1},
       seconds{1}},
  };
  // Lies 1000 hours after the clock's epoch, so the default time point of a new entry is well past
  // the 24 hours of failure_memory.
  const PacingClock::time_point start = PacingClock::time_point{} + std::chrono::hours{1000};
  for (const auto& c : cases) {
    // New tables for each case, so that no count carries over to the next.
    SignInPacing pacing;
    for (const auto& attempt : c.before)
      for (int i = 0; i < attempt.times; ++i) {
        // Names such as name0 to name29 fail once each, which keeps every run within its free
        // failures and leaves the address bucket as the only count that can hold.
        const std::string name = attempt.spread ? attempt.name + std::to_string(i) : attempt.name;
        // A hundred scattered attempts from 10 on use addresses 10 to 109, so address 200 in the
        // case is one that has not failed.
        const auto from = address(static_cast<unsigned char>(attempt.from + (attempt.scattered ? i : 0)));
        if (attempt.failed)
          note_failed_sign_in(pacing, name, from, start + attempt.at);
        else
          note_signed_in(pacing, name, from);
      }
    const auto wait = sign_in_wait(pacing, c.asked.name, address(c.asked.from), start + c.asked.at);
    // Rounded up because the wait comes in clock ticks; a remaining fraction of a second would
    // show as a whole one.
    EXPECT_EQ(std::chrono::ceil<seconds>(wait), c.wait) << c.what;
  }
}

// Covers both sides of a whole second, an exact value that must not grow, and zero, which is still
// answered as 1.
TEST(SignInPacing, RetryAfterRoundsUpToWholeSeconds) {
  EXPECT_EQ(retry_after_seconds(std::chrono::milliseconds{1}), 1);
  EXPECT_EQ(retry_after_seconds(std::chrono::milliseconds{1001}), 2);
  EXPECT_EQ(retry_after_seconds(seconds{900}), 900);
  EXPECT_EQ(retry_after_seconds(seconds{0}), 1);
}

// A flood of failures under made-up names keeps the tables within their bound, and does not
// make them forget the addresses an owner signed in from.
TEST(SignInPacing, TablesStayWithinTheirBound) {
  SignInPacing pacing;
  const PacingClock::time_point start = PacingClock::time_point{} + std::chrono::hours{1000};
  // Signed in with a capital letter and looked up below in lower case, so the folding of the key
  // is checked as well.
  note_signed_in(pacing, "Gamemaster", address(1));
  // Each failure has its own name and address, so all three tables gain an entry per round until
  // the bound cuts in.
  for (std::size_t i = 0; i < pacing_table_entries + 10; ++i) {
    // The index needs 17 bits here, hence three bytes of it in the address.
    const ClientAddressKey from{10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                                static_cast<unsigned char>(i)};
    // Faster than anything drains, so that the bound alone decides what goes.
    note_failed_sign_in(pacing, "n" + std::to_string(i), from, start + std::chrono::microseconds(i));
  }
  EXPECT_LE(pacing.runs.size(), pacing_table_entries);
  EXPECT_LE(pacing.addresses.size(), pacing_table_entries);
  EXPECT_LE(pacing.names.size(), pacing_table_entries);
  // This entry's bucket was never touched, so by its time alone it would be the first to go; its
  // known address has to keep it. The assertion comes before at(), which throws on a missing key.
  ASSERT_TRUE(pacing.names.contains("gamemaster"));
  EXPECT_EQ(pacing.names.at("gamemaster").known, std::vector{address(1)});
}

}  // namespace
}  // namespace kestu::server
