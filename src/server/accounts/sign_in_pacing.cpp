/*
 * Works out how long a sign-in must be held back after earlier failures, from three in-memory
 * tables behind one mutex. A caller asks sign_in_wait before it checks a password, then reports
 * the outcome through note_failed_sign_in or note_signed_in. Bucket levels and pauses are derived
 * from stored times at the moment they are asked for, so no timer runs. The time comes in as an
 * argument, and a name is folded to its key before any table is touched.
 */
#include "server/accounts/sign_in_pacing.hpp"

#include <algorithm>
#include <cmath>

#include "server/accounts/auth.hpp"

namespace kestu::server {

namespace {

// A name as the users table compares it. No user name is longer than 64 characters of at most
// 4 bytes, so longer names are cut there: they name no user, and the cut keeps entries small.
std::string name_key(std::string_view name) {
  std::string key(name.substr(0, max_user_name_chars * 4));
  // Bytes above 0x7F are left alone, so UTF-8 sequences pass through unchanged.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// The stored level is the one at `updated`; what has drained since is subtracted on reading. A
// level of 30 with a 10-second drain reads 30 - 2.5 = 27.5 after 25 seconds.
double drained_level(const FailureBucket& bucket, const BucketRule& rule, PacingClock::time_point now) {
  if (bucket.level <= 0) return 0;
  const double drained = std::chrono::duration<double>(now - bucket.updated) / std::chrono::duration<double>(rule.drain);
  // The inner max covers a `now` earlier than `updated`, which would otherwise raise the level.
  return std::max(0.0, bucket.level - std::max(0.0, drained));
}

bool run_forgotten(const FailureRun& run, PacingClock::time_point now) { return now - run.last >= failure_memory; }

// Keeps a table within pacing_table_entries: first drops what has run its course, then, if that
// is not enough, the entries touched longest ago, down to three quarters of the bound.
template <class Table, class Spent, class Touched>
void keep_within_bound(Table& table, Spent spent, Touched touched) {
  // The caller trims before it inserts, so a table below the bound can take one more entry and
  // still respect it.
  if (table.size() < pacing_table_entries) return;
  std::erase_if(table, [&](const auto& entry) { return spent(entry.second); });
  if (table.size() < pacing_table_entries) return;
  std::vector<PacingClock::time_point> times;
  times.reserve(table.size());
  for (const auto& entry : table) times.push_back(touched(entry.second));
  const std::size_t keep = pacing_table_entries * 3 / 4;
  // Puts the oldest of the newest `keep` times in its sorted place without a full sort. The table
  // holds at least pacing_table_entries here, so the offset stays inside the vector.
  std::nth_element(times.begin(), times.end() - keep, times.end());
  const auto cut = *(times.end() - keep);
  std::erase_if(table, [&](const auto& entry) { return touched(entry.second) < cut; });
}

}  // namespace

PacingClock::duration run_wait(const FailureRun& run, PacingClock::time_point now) {
  if (run.failures < free_failures_per_name || run_forgotten(run, now)) return PacingClock::duration::zero();
  // The subtraction cannot wrap, as fewer than five failures returned above, and the cap at 20
  // keeps the shift in range. Five failures give 1 second, eight give 8, and from fifteen on the
  // 1024 seconds are cut to 900.
  const unsigned doublings = std::min(run.failures - free_failures_per_name, 20u);
  const PacingClock::duration pause = std::min<PacingClock::duration>(first_name_pause * (1u << doublings), longest_name_pause);
  const auto until = run.last + pause;
  return until > now ? until - now : PacingClock::duration::zero();
}

void add_failure(FailureRun& run, PacingClock::time_point now) {
  // A forgotten run starts over, so this failure counts as its first.
  if (run_forgotten(run, now)) run.failures = 0;
  ++run.failures;
  run.last = now;
}

PacingClock::duration bucket_wait(const FailureBucket& bucket, const BucketRule& rule, PacingClock::time_point now) {
  // An attempt needs room for one more failure. With a burst of 30 and a 10-second drain, a level
  // of 30 is 1 over and waits 10 seconds, while 29.5 waits 5.
  const double over = drained_level(bucket, rule, now) - (rule.burst - 1);
  if (over <= 0) return PacingClock::duration::zero();
  return std::chrono::ceil<PacingClock::duration>(std::chrono::duration<double>(rule.drain) * over);
}

void add_failure(FailureBucket& bucket, const BucketRule& rule, PacingClock::time_point now) {
  // Capped at the burst, so failures on a full bucket do not push the wait beyond one drain
  // interval.
  bucket.level = std::min(drained_level(bucket, rule, now) + 1, rule.burst);
  bucket.updated = now;
}

PacingClock::duration sign_in_wait(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address,
                                   PacingClock::time_point now) {
  const std::string key = name_key(name);
  std::lock_guard hold(pacing.mutex);
  PacingClock::duration wait = PacingClock::duration::zero();
  // The tables are searched with find, so that merely asking creates no entry.
  if (auto run = pacing.runs.find({key, address}); run != pacing.runs.end())
    wait = std::max(wait, run_wait(run->second, now));
  if (auto bucket = pacing.addresses.find(address); bucket != pacing.addresses.end())
    wait = std::max(wait, bucket_wait(bucket->second, address_failure_rule, now));
  if (auto named = pacing.names.find(key); named != pacing.names.end()) {
    const auto& known = named->second.known;
    if (std::find(known.begin(), known.end(), address) == known.end())
      wait = std::max(wait, bucket_wait(named->second.bucket, name_failure_rule, now));
  }
  return wait;
}

void note_failed_sign_in(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address,
                         PacingClock::time_point now) {
  const std::string key = name_key(name);
  std::lock_guard hold(pacing.mutex);
  keep_within_bound(
      pacing.runs, [&](const FailureRun& run) { return run_forgotten(run, now); },
      [](const FailureRun& run) { return run.last; });
  keep_within_bound(
      pacing.addresses,
      [&](const FailureBucket& bucket) { return drained_level(bucket, address_failure_rule, now) <= 0; },
      [](const FailureBucket& bucket) { return bucket.updated; });
  keep_within_bound(
      pacing.names,
      [&](const NameFailures& named) {
        return named.known.empty() && drained_level(named.bucket, name_failure_rule, now) <= 0;
      },
      // A name's signed-in addresses are what spares its owner: they go last (only real
      // accounts sign in, so such entries are few).
      [](const NameFailures& named) {
        return named.known.empty() ? named.bucket.updated : PacingClock::time_point::max();
      });
  // operator[] makes a zeroed entry for a first failure, which add_failure then counts as one.
  add_failure(pacing.runs[{key, address}], now);
  add_failure(pacing.addresses[address], address_failure_rule, now);
  auto& named = pacing.names[key];
  const auto& known = named.known;
  // A known address's slips are its own run's business; they do not fill the name's bucket.
  if (std::find(known.begin(), known.end(), address) == known.end()) add_failure(named.bucket, name_failure_rule, now);
}

void note_signed_in(SignInPacing& pacing, std::string_view name, const ClientAddressKey& address) {
  const std::string key = name_key(name);
  std::lock_guard hold(pacing.mutex);
  // Only the run of this name and address is cleared; the two buckets keep their levels and go on
  // draining.
  pacing.runs.erase({key, address});
  auto& known = pacing.names[key].known;
  // Erasing first moves a returning address to the front without a duplicate. A ninth address
  // pushes out the one whose last sign-in is oldest.
  std::erase(known, address);
  known.insert(known.begin(), address);
  if (known.size() > known_addresses_per_name) known.resize(known_addresses_per_name);
}

long retry_after_seconds(PacingClock::duration wait) {
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(wait).count()));
}

}  // namespace kestu::server
