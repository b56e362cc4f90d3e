#pragma once
// The one check of a document's data before the op engine accepts a created or updated
// document. It only reads: the data is stored exactly as it arrived.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "shared/document_kind.hpp"

namespace kestu::shared {

// The data reads as its kind's record and keeps to the kind's limits; otherwise the
// refusal text for the user.
std::expected<void, std::string> validate_kind_data(DocKind kind, const json::Value& data);

// validate_kind_data, then the rules of entity types (settings whose type is "entityType").
std::expected<void, std::string> validate_document(DocKind kind,
                                                   std::optional<std::string_view> type,
                                                   const json::Value& data);

}  // namespace kestu::shared
