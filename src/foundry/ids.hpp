#pragma once
// Document ids and emitted documents: ids that stay the same when the same Foundry data is
// converted again, the body and ownership of a converted document, and its emission.

#include <optional>
#include <string>
#include <string_view>

#include "foundry/converter.hpp"
#include "shared/ids.hpp"

namespace kestu::foundry {

// A 16-character id derived from a key. The one link resolution uses too, so it derives the
// same ids from keys of the same form.
using shared::stable_id;

// The key itself when it is a valid id, else stable_id of the key.
std::string keep_or_derive_id(std::string_view key);

// The id of an embedded document from its key "parent.child": the child's id, unless that
// id is shared with another document of the run (then stable_id of the whole key, counted).
std::string map_document_id(Converter& converter, std::string_view key);

// The id of a top-level document of `collection`: its kept or derived id, unless a document
// of the run already carries that id (then stable_id of collection, "!" and key, counted).
std::string top_level_id(Converter& converter, std::string_view collection, std::string_view key);

// A copy of the Foundry JSON less `_id`, `ownership` and the lists of embedded-document ids.
json::Value document_body(const json::Value& value);

Ownership convert_ownership(const Converter& converter, const json::Value& value);

// The member `type` when it is a text.
std::optional<std::string> text_type(const json::Value& value);

// Rewrites the data's file references, counts the document and appends it with version 0.
void emit_document(Converter& converter, DocKind kind, std::string id, std::optional<std::string> type,
                   std::optional<std::string> parent, json::Value data, Ownership ownership);

// A top-level document of one collection as it is: its id (top_level_id), its text type,
// its body and its Foundry ownership; answers the id.
std::string emit_top_level(Converter& converter, DocKind kind, std::string_view collection, std::string_view key,
                           const json::Value& source);

}  // namespace kestu::foundry
