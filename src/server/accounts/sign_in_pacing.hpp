#pragma once
// Pacing of failed sign-ins, so that guessing passwords over the network is slow and cheap to
// refuse: a paced attempt is answered 429 with Retry-After before any password is hashed.
//
// Three counts, each of failures only (a success clears the first and teaches the third):
// - one name from one address: a few free failures, then a pause that doubles with each
//   further failure. This is where a guesser at one account from one place is slowed.
// - one address over all names: a bucket that drains at a steady rate, so that one address
//   cannot spread its guesses over many names.
// - one name over all addresses: a bucket as well, but it never holds back an address that has
//   signed in as that name before. An attacker's failures on an account thus never lock its
//   owner out from where the owner signs in; a guesser spread over many addresses is slowed.
//
// Names are counted as the database compares them (ASCII letter case ignored), whether or not
// a user has that name, so that pacing does not tell which names exist.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/principal.hpp"

namespace kestu::server {

using PacingClock = std::chrono::steady_clock;

// One name from one address.
inline constexpr unsigned free_failures_per_name = 5;
inline constexpr std::chrono::seconds first_name_pause{1};
inline constexpr std::chrono::seconds longest_name_pause{15 * 60};
// A run of failures is forgotten after this long without another.
inline constexpr std::chrono::hours failure_memory{24};

// A bucket that fills by one per failure and drains by one each `drain`; full at `burst`.
struct BucketRule {
  double burst = 0;
  std::chrono::seconds drain{0};
};
// One address over all names: 30 failures at once, then one each 10 seconds.
inline constexpr BucketRule address_failure_rule{30, std::chrono::seconds{10}};
// One name over all addresses that have not signed in as it: 100 at once, then one each 3 seconds.
inline constexpr BucketRule name_failure_rule{100, std::chrono::seconds{3}};
// Addresses remembered per name as having signed in as it, the latest first.
inline constexpr std::size_t known_addresses_per_name = 8;
// Entries kept in each table; past it, the stalest are dropped.
inline constexpr std::size_t pacing_table_entries = 65536;

struct FailureRun {
  unsigned failures = 0;
  PacingClock::time_point last{};
};

struct FailureBucket {
  double level = 0;
  PacingClock::time_point updated{};
};

// How long a run of failures holds the next attempt back; zero when it may go ahead.
PacingClock::duration run_wait(const FailureRun& run, PacingClock::time_point now);
void add_failure(FailureRun& run, PacingClock::time_point now);

// How long a full bucket holds the next attempt back; zero while it has room.
PacingClock::duration bucket_wait(const FailureBucket& bucket, const BucketRule& rule, PacingClock::time_point now);
void add_failure(FailureBucket& bucket, const BucketRule& rule, PacingClock::time_point now);

struct NameFailures {
  FailureBucket bucket;
  std::vector<ClientAddressKey> known;  // signed in as this name from here, the latest first
};

// The three tables of one server, behind their mutex (held for a look-up, never across a wait).
struct SignInPacing {
  // Where the routes read the time (tests hold it still).
  PacingClock::time_point (*clock)() = &PacingClock::now;
  std::mutex mutex;
  std::map<std::pair<std::string, ClientAddressKey>, FailureRun> runs;
  std::map<ClientAddressKey, FailureBucket> addresses;
  std::map<std::string, NameFailures> names;
};

// How long a sign-in as `name` from `address` must wait before its password is checked; zero
// when it may be checked now. The longest of the three counts.
PacingClock::duration sign_in_wait(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address,
                                   PacingClock::time_point now);
void note_failed_sign_in(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address,
                         PacingClock::time_point now);
void note_signed_in(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address);

// Whole seconds for Retry-After: a wait rounded up, at least 1.
long retry_after_seconds(PacingClock::duration wait);

}  // namespace kestu::server
