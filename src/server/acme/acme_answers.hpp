#pragma once
// The JSON answers of an ACME authority (RFC 8555), read into plain records. Members we do not
// use are ignored; a member of the wrong type fails the whole answer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::server::acme {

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

std::expected<Directory, std::string> read_directory(std::string_view text);
std::expected<Problem, std::string> read_problem(std::string_view text);
std::expected<Authorization, std::string> read_authorization(std::string_view text);
std::expected<Order, std::string> read_order(std::string_view text);

}  // namespace kestu::server::acme
