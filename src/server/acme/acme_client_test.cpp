/*
 * Checks the parts of the client that give the same answer for the same input: retry waits,
 * renewal times, cache file names and event texts. No test starts the client's thread or touches
 * the network or the disk; the cache folder appears merely as part of a path. The tests share no
 * state, so they can run in any order, and most walk a table of inputs with their expected
 * results.
 */
#include "server/acme/acme_client.hpp"

#include <gtest/gtest.h>

namespace kestu::server::acme {
namespace {

using namespace std::chrono_literals;

// The exponent stops growing at 16, so the longest wait is 2^16 = 65536 seconds, a little over 18
// hours. The case of 1000 shows that a long run of failures stays at that limit, where an uncapped
// shift would overflow.
TEST(RetryWait, DoublesFromOneSecondAndStopsAt2To16) {
  struct Case {
    unsigned failures_before;
    std::chrono::seconds wait;
  };
  for (auto [failures, wait] : {Case{0, 1s}, Case{1, 2s}, Case{2, 4s}, Case{3, 8s}, Case{10, 1024s}, Case{15, 32768s},
                                Case{16, 65536s}, Case{17, 65536s}, Case{1000, 65536s}})
    EXPECT_EQ(retry_wait(failures), wait) << failures;
}

// Seven days are 168 hours; a third of that is 56, so renewal falls due after 112. A validity of
// zero length is due at its very start.
TEST(RenewalDue, WhenAThirdOfTheValidityIsLeft) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point start = Clock::from_time_t(1'700'000'000);
  struct Case {
    std::chrono::seconds length;
    std::chrono::seconds due_after;
  };
  for (auto [length, due_after] : {Case{90 * 24h, 60 * 24h}, Case{7 * 24h, 112h}, Case{3s, 2s}, Case{0s, 0s}}) {
    EXPECT_EQ(renewal_due(Validity{start, start + length}), start + due_after) << length.count();
  }
}

TEST(CacheFiles, StayApartPerDirectoryDomainAndContact) {
  AcmeSettings base{"table.example.org", {"mailto:gm@example.org"}, "/data/acme", std::string(production_directory), {}};
  auto staging = base;
  staging.directory = staging_directory;
  auto other_domain = base;
  other_domain.domain = "other.example.org";
  auto other_contact = base;
  other_contact.contacts = {"mailto:other@example.org"};
  auto no_contact = base;
  no_contact.contacts.clear();

  EXPECT_NE(account_cache_file(base), account_cache_file(staging));
  EXPECT_NE(account_cache_file(base), account_cache_file(other_contact));
  EXPECT_NE(account_cache_file(base), account_cache_file(no_contact));
  EXPECT_EQ(account_cache_file(base), account_cache_file(other_domain));  // one account serves any domain
  EXPECT_NE(certificate_cache_file(base), certificate_cache_file(staging));
  EXPECT_NE(certificate_cache_file(base), certificate_cache_file(other_domain));
  // Contacts belong to the account alone, so changing them keeps the cached certificate in use.
  EXPECT_EQ(certificate_cache_file(base), certificate_cache_file(other_contact));
  EXPECT_NE(certificate_cache_file(base), account_cache_file(base));
  EXPECT_EQ(certificate_cache_file(base).parent_path(), "/data/acme");
  // The names stay the same from one build to the next, or a cached account would be lost.
  EXPECT_EQ(account_cache_file(base), "/data/acme/account-9c1bf600e551af5e4437b2c57f922998.pem");
  // The digits depend on the exact bytes that go into the name, so a change to how it is derived
  // shows up here.
  EXPECT_EQ(certificate_cache_file(base), "/data/acme/cert-56ae3bf9f8c83e0020a1256296509155.pem");
}

TEST(AcmeEventText, ErrorMessagesAndDiagnosticsNameTheirKind) {
  struct Case {
    AcmeErrorKind kind;
    std::string_view message;
    std::string_view diagnostic;
  };
  for (auto [kind, message, diagnostic] :
       {Case{AcmeErrorKind::cert_cache_load, "cert cache load: why", "CertCacheLoad(\"why\")"},
        Case{AcmeErrorKind::account_cache_load, "account cache load: why", "AccountCacheLoad(\"why\")"},
        Case{AcmeErrorKind::cert_cache_store, "cert cache store: why", "CertCacheStore(\"why\")"},
        Case{AcmeErrorKind::account_cache_store, "account cache store: why", "AccountCacheStore(\"why\")"},
        Case{AcmeErrorKind::cached_cert_parse, "cached cert parse: why", "CachedCertParse(\"why\")"},
        Case{AcmeErrorKind::order, "order: why", "Order(\"why\")"},
        Case{AcmeErrorKind::new_cert_parse, "new cert parse: why", "NewCertParse(\"why\")"}}) {
    const AcmeEvent event(AcmeEvent::Kind::error, kind, "why");
    EXPECT_EQ(event.message(), message);
    EXPECT_EQ(event.diagnostic(), diagnostic);
  }
}

}  // namespace
}  // namespace kestu::server::acme
