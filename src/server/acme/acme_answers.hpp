#pragma once
// The JSON answers of an ACME authority (RFC 8555), read into plain records. Members we do not
// use are ignored; a member of the wrong type fails the whole answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"

namespace kestu::server::acme {

// What the authority did wrong, or a step of the exchange with it that failed: 502, the
// authority's own text or ours about its answer, kept as it is for the certificate status.
ApiError authority_failure(std::string_view text);

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

// A problem document (RFC 7807) as one line: "{type without the ACME prefix}: {detail}".
struct Problem {
  std::string type;
  std::string detail;
  std::string text() const;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::string identifier;  // the DNS name
  std::vector<Challenge> challenges;
};

struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once valid
  std::optional<Problem> error;
};

ApiResult<Directory> read_directory(std::string_view text);
ApiResult<Problem> read_problem(std::string_view text);
ApiResult<Authorization> read_authorization(std::string_view text);
ApiResult<Order> read_order(std::string_view text);

}  // namespace kestu::server::acme
