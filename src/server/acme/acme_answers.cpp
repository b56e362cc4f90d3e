/*
 * Turns the JSON text of an ACME authority's answers into the records of the header. Each reader
 * first passes the text through read_object and then picks out its members with text_member or
 * problem_member. TRY leaves the reader at the first failure, so a caller gets either a complete
 * record or one error that names the answer and the member at fault. Nothing is kept between
 * calls, and the meaning of a status is left to the caller.
 */
#include "server/acme/acme_answers.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "platform/try.hpp"

namespace kestu::server::acme {

namespace {

// Removed for display in Problem::text only; the stored type keeps it, and the client compares
// against the full form.
constexpr std::string_view acme_error_prefix = "urn:ietf:params:acme:error:";

// `what` names the kind of answer in the message, as in "the authority's order is not a JSON
// object".
ApiResult<json::Value> read_object(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(authority_failure(fmt::format("the authority's {} is not JSON: {}", what, value.error().text())));
  if (!value->is_object())
    return std::unexpected(authority_failure(fmt::format("the authority's {} is not a JSON object", what)));
  return std::move(*value);
}

// A text member; absent counts as empty when `required` is false.
ApiResult<std::string> text_member(const json::Value& object, const char* name, std::string_view what,
                                   bool required = true) {
  auto found = object.find(name);
  if (found == object.end()) {
    // `required` decides about absence only; a member that is present with another type fails
    // below in either case.
    if (required) return std::unexpected(authority_failure(fmt::format("the authority's {} has no {}", what, name)));
    return std::string();
  }
  if (!found->is_string())
    return std::unexpected(authority_failure(fmt::format("the authority's {} has a {} that is not a text", what, name)));
  return found->get<std::string>();
}

// A problem document's members; a wrong-typed one fails.
ApiResult<Problem> problem_of(const json::Value& object) {
  // Both members may be absent, so an object with neither still reads as a Problem, and its text()
  // then says that no reason was given.
  std::string type = TRY(text_member(object, "type", "error", false));
  std::string detail = TRY(text_member(object, "detail", "error", false));
  return Problem{std::move(type), std::move(detail)};
}

// Absent and null both mean that no error was reported. An object gives a Problem even when it has
// no members, so callers can test the optional alone.
ApiResult<std::optional<Problem>> problem_member(const json::Value& object, std::string_view what) {
  auto found = object.find("error");
  if (found == object.end() || found->is_null()) return std::optional<Problem>();
  if (!found->is_object())
    return std::unexpected(authority_failure(fmt::format("the authority's {} has an error that is not an object", what)));
  return TRY(problem_of(*found));
}

}  // namespace

ApiError authority_failure(std::string_view text) { return api_error(502, text); }

// Falls back step by step: type and detail together, then whichever of the two there is, then a
// fixed sentence, so the result is never empty.
std::string Problem::text() const {
  std::string_view kind = type;
  // A type that consists of the prefix alone becomes empty here and is treated like a missing one.
  if (kind.starts_with(acme_error_prefix)) kind.remove_prefix(acme_error_prefix.size());
  if (kind.empty()) return detail.empty() ? std::string("the authority gave no reason") : detail;
  if (detail.empty()) return std::string(kind);
  return fmt::format("{}: {}", kind, detail);
}

ApiResult<Directory> read_directory(std::string_view text) {
  json::Value object = TRY(read_object(text, "directory"));
  Directory directory;
  // Pairs each JSON name with a pointer to the member it fills. All three are required, and the
  // first one missing in this order is the one the error names.
  for (auto [name, field] : {std::pair{"newNonce", &Directory::new_nonce}, std::pair{"newAccount", &Directory::new_account},
                             std::pair{"newOrder", &Directory::new_order}})
    directory.*field = TRY(text_member(object, name, "directory"));
  return directory;
}

// An error body need not be JSON, as when a proxy answers; the caller has to expect a failure here
// and fall back to the HTTP status.
ApiResult<Problem> read_problem(std::string_view text) {
  return problem_of(TRY(read_object(text, "error")));
}

ApiResult<Authorization> read_authorization(std::string_view text) {
  json::Value object = TRY(read_object(text, "authorization"));
  Authorization authorization;
  authorization.status = TRY(text_member(object, "status", "authorization"));
  auto identifier = object.find("identifier");
  // The message also covers an identifier of another type than object; one without a value is
  // caught by the next read.
  if (identifier == object.end() || !identifier->is_object())
    return std::unexpected(authority_failure("the authority's authorization has no identifier"));
  authorization.identifier = TRY(text_member(*identifier, "value", "identifier"));
  auto challenges = object.find("challenges");
  if (challenges == object.end() || !challenges->is_array())
    return std::unexpected(authority_failure("the authority's authorization has no list of challenges"));
  // One malformed challenge fails the whole authorization, even if another in the list could have
  // been used.
  for (const auto& entry : *challenges) {
    if (!entry.is_object()) return std::unexpected(authority_failure("the authority's challenge is not an object"));
    Challenge challenge;
    challenge.type = TRY(text_member(entry, "type", "challenge"));
    challenge.url = TRY(text_member(entry, "url", "challenge"));
    // Token and status are optional so that a challenge type the client does not use cannot fail
    // the answer by lacking them; an absent one reads as empty.
    challenge.token = TRY(text_member(entry, "token", "challenge", false));
    challenge.status = TRY(text_member(entry, "status", "challenge", false));
    challenge.error = TRY(problem_member(entry, "challenge"));
    authorization.challenges.push_back(std::move(challenge));
  }
  return authorization;
}

ApiResult<Order> read_order(std::string_view text) {
  json::Value object = TRY(read_object(text, "order"));
  Order order;
  order.status = TRY(text_member(object, "status", "order"));
  order.finalize = TRY(text_member(object, "finalize", "order"));
  // Missing until the certificate has been issued, so empty means that there is nothing to
  // download yet.
  order.certificate = TRY(text_member(object, "certificate", "order", false));
  order.error = TRY(problem_member(object, "order"));
  auto authorizations = object.find("authorizations");
  if (authorizations == object.end() || !authorizations->is_array())
    return std::unexpected(authority_failure("the authority's order has no list of authorizations"));
  // The addresses keep the order in which the authority lists them, and an empty list is accepted.
  for (const auto& url : *authorizations) {
    if (!url.is_string())
      return std::unexpected(authority_failure("the authority's order has an authorization that is not a text"));
    order.authorizations.push_back(url.get<std::string>());
  }
  return order;
}

}  // namespace kestu::server::acme
