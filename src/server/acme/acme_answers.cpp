#include "server/acme/acme_answers.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestu::server::acme {

namespace {

constexpr std::string_view acme_error_prefix = "urn:ietf:params:acme:error:";

std::expected<json::Value, std::string> read_object(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(fmt::format("the authority's {} is not JSON: {}", what, value.error().text()));
  if (!value->is_object()) return std::unexpected(fmt::format("the authority's {} is not a JSON object", what));
  return std::move(*value);
}

// A text member; absent counts as empty when `required` is false.
std::expected<std::string, std::string> text_member(const json::Value& object, const char* name, std::string_view what,
                                                    bool required = true) {
  auto found = object.find(name);
  if (found == object.end()) {
    if (required) return std::unexpected(fmt::format("the authority's {} has no {}", what, name));
    return std::string();
  }
  if (!found->is_string()) return std::unexpected(fmt::format("the authority's {} has a {} that is not a text", what, name));
  return found->get<std::string>();
}

std::expected<std::optional<Problem>, std::string> problem_member(const json::Value& object, std::string_view what) {
  auto found = object.find("error");
  if (found == object.end() || found->is_null()) return std::optional<Problem>();
  if (!found->is_object()) return std::unexpected(fmt::format("the authority's {} has an error that is not an object", what));
  auto type = text_member(*found, "type", "error", false);
  auto detail = text_member(*found, "detail", "error", false);
  if (!type) return std::unexpected(type.error());
  if (!detail) return std::unexpected(detail.error());
  return std::optional<Problem>(Problem{std::move(*type), std::move(*detail)});
}

}  // namespace

std::string Problem::text() const {
  std::string_view kind = type;
  if (kind.starts_with(acme_error_prefix)) kind.remove_prefix(acme_error_prefix.size());
  if (kind.empty()) return detail.empty() ? std::string("the authority gave no reason") : detail;
  if (detail.empty()) return std::string(kind);
  return fmt::format("{}: {}", kind, detail);
}

std::expected<Directory, std::string> read_directory(std::string_view text) {
  auto object = read_object(text, "directory");
  if (!object) return std::unexpected(object.error());
  Directory directory;
  for (auto [name, field] : {std::pair{"newNonce", &Directory::new_nonce}, std::pair{"newAccount", &Directory::new_account},
                             std::pair{"newOrder", &Directory::new_order}}) {
    auto url = text_member(*object, name, "directory");
    if (!url) return std::unexpected(url.error());
    directory.*field = std::move(*url);
  }
  return directory;
}

std::expected<Problem, std::string> read_problem(std::string_view text) {
  auto object = read_object(text, "error");
  if (!object) return std::unexpected(object.error());
  auto type = text_member(*object, "type", "error", false);
  auto detail = text_member(*object, "detail", "error", false);
  if (!type) return std::unexpected(type.error());
  if (!detail) return std::unexpected(detail.error());
  return Problem{std::move(*type), std::move(*detail)};
}

std::expected<Authorization, std::string> read_authorization(std::string_view text) {
  auto object = read_object(text, "authorization");
  if (!object) return std::unexpected(object.error());
  Authorization authorization;
  auto status = text_member(*object, "status", "authorization");
  if (!status) return std::unexpected(status.error());
  authorization.status = std::move(*status);
  auto identifier = object->find("identifier");
  if (identifier == object->end() || !identifier->is_object())
    return std::unexpected(std::string("the authority's authorization has no identifier"));
  auto name = text_member(*identifier, "value", "identifier");
  if (!name) return std::unexpected(name.error());
  authorization.identifier = std::move(*name);
  auto challenges = object->find("challenges");
  if (challenges == object->end() || !challenges->is_array())
    return std::unexpected(std::string("the authority's authorization has no list of challenges"));
  for (const auto& entry : *challenges) {
    if (!entry.is_object()) return std::unexpected(std::string("the authority's challenge is not an object"));
    Challenge challenge;
    auto type = text_member(entry, "type", "challenge");
    auto url = text_member(entry, "url", "challenge");
    auto token = text_member(entry, "token", "challenge", false);
    auto challenge_status = text_member(entry, "status", "challenge", false);
    auto error = problem_member(entry, "challenge");
    if (!type) return std::unexpected(type.error());
    if (!url) return std::unexpected(url.error());
    if (!token) return std::unexpected(token.error());
    if (!challenge_status) return std::unexpected(challenge_status.error());
    if (!error) return std::unexpected(error.error());
    challenge.type = std::move(*type);
    challenge.url = std::move(*url);
    challenge.token = std::move(*token);
    challenge.status = std::move(*challenge_status);
    challenge.error = std::move(*error);
    authorization.challenges.push_back(std::move(challenge));
  }
  return authorization;
}

std::expected<Order, std::string> read_order(std::string_view text) {
  auto object = read_object(text, "order");
  if (!object) return std::unexpected(object.error());
  Order order;
  auto status = text_member(*object, "status", "order");
  auto finalize = text_member(*object, "finalize", "order");
  auto certificate = text_member(*object, "certificate", "order", false);
  auto error = problem_member(*object, "order");
  if (!status) return std::unexpected(status.error());
  if (!finalize) return std::unexpected(finalize.error());
  if (!certificate) return std::unexpected(certificate.error());
  if (!error) return std::unexpected(error.error());
  order.status = std::move(*status);
  order.finalize = std::move(*finalize);
  order.certificate = std::move(*certificate);
  order.error = std::move(*error);
  auto authorizations = object->find("authorizations");
  if (authorizations == object->end() || !authorizations->is_array())
    return std::unexpected(std::string("the authority's order has no list of authorizations"));
  for (const auto& url : *authorizations) {
    if (!url.is_string()) return std::unexpected(std::string("the authority's order has an authorization that is not a text"));
    order.authorizations.push_back(url.get<std::string>());
  }
  return order;
}

}  // namespace kestu::server::acme
