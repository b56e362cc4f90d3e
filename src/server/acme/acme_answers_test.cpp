/*
 * Feeds literal JSON answers to the readers and checks the records or the error texts that come
 * out. Good answers are read in full, malformed ones must fail with a message that names the
 * fault, and problem documents are checked in their one-line form. No network is involved.
 */
#include "server/acme/acme_answers.hpp"

#include <gtest/gtest.h>

namespace kestu::server::acme {
namespace {

// The order carries members without a field in the record, such as "expires", which must not
// disturb the reading.
TEST(AcmeAnswers, ReadsAnOrderAndAnAuthorization) {
  auto order = read_order(R"({"status":"invalid","expires":"2030-01-01T00:00:00Z","identifiers":[],
    "authorizations":["https://ca.test/authz/1"],"finalize":"https://ca.test/finalize/1",
    "error":{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no such name"}})")
                   .value();
  EXPECT_EQ(order.status, "invalid");
  EXPECT_EQ(order.authorizations, std::vector<std::string>{"https://ca.test/authz/1"});
  EXPECT_EQ(order.error->text(), "rejectedIdentifier: no such name");
  auto authorization = read_authorization(R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},
    "challenges":[{"type":"http-01","url":"https://ca.test/c/1","token":"t1","status":"pending"},
                  {"type":"tls-alpn-01","url":"https://ca.test/c/2","token":"t2","status":"pending"}]})")
                           .value();
  EXPECT_EQ(authorization.identifier, "a.example");
  // Stops the test if the count is off, as the next line indexes the second challenge.
  ASSERT_EQ(authorization.challenges.size(), 2u);
  EXPECT_EQ(authorization.challenges[1].token, "t2");
}

TEST(AcmeAnswers, RefusesMalformedAnswersWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each text breaks one rule of read_order and is otherwise good enough to reach the check it is
  // meant for. The status case, for example, has its finalize and authorizations in place.
  for (auto [text, error] : {
           Case{"", "the authority's order is not JSON: "},
           Case{"[]", "the authority's order is not a JSON object"},
           Case{R"({"finalize":"f","authorizations":[]})", "the authority's order has no status"},
           Case{R"({"status":1,"finalize":"f","authorizations":[]})", "the authority's order has a status that is not a text"},
           Case{R"({"status":"ready","finalize":"f"})", "the authority's order has no list of authorizations"},
           Case{R"({"status":"ready","finalize":"f","authorizations":[3]})",
                "the authority's order has an authorization that is not a text"},
           Case{R"({"status":"ready","finalize":"f","authorizations":[],"error":"x"})",
                "the authority's order has an error that is not an object"},
       }) {
    auto read = read_order(text);
    // Must stop the test on a value, because error() may be called only on a failed result.
    ASSERT_FALSE(read.has_value()) << text;
    // Compares the beginning only, since the parser's own words follow after "is not JSON: ".
    EXPECT_TRUE(read.error().message.starts_with(error)) << read.error().message;
  }
  // The directory lacks newOrder, which is required.
  EXPECT_FALSE(read_directory(R"({"newNonce":"n","newAccount":"a"})").has_value());
  // The identifier is an object and so passes the first check, but it has no "value".
  EXPECT_FALSE(read_authorization(R"({"status":"pending","identifier":{},"challenges":[]})").has_value());
}

TEST(AcmeAnswers, ProblemTextDropsTheAcmePrefix) {
  struct Case {
    Problem problem;
    std::string_view text;
  };
  // A type outside the ACME namespace, such as "about:blank", must come through whole.
  for (auto [problem, text] : {Case{{"urn:ietf:params:acme:error:badNonce", "stale"}, "badNonce: stale"},
                               Case{{"about:blank", ""}, "about:blank"},
                               Case{{"", "plain"}, "plain"},
                               Case{{"", ""}, "the authority gave no reason"}})
    EXPECT_EQ(problem.text(), text);
}

}  // namespace
}  // namespace kestu::server::acme
