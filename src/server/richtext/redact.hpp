#pragma once
// One stored document turned into the copy one reader receives: secret sections withheld
// unless revealed, other readers' decoding progress withheld, hidden pins and mentions
// removed, foreign languages as made-up words, unseen combatants as blank stubs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/richtext/codes.hpp"
#include "server/world/data_access.hpp"
#include "server/world/document.hpp"
#include "server/world/link_index.hpp"

namespace kestu::server {

struct ViewContext {
  std::vector<std::string> revealed;  // sorted: secret sections revealed to the reader
  std::vector<std::string> hidden;    // sorted: documents (and page references) the reader cannot see
  std::vector<std::string> foreign;   // sorted: languages of the document the reader does not know
  std::vector<CodeProgress> progress; // the reader's own decoding progress
  bool redact = false;                // a page or entry the reader does not own
  bool stub = false;                  // a combatant shown as a blank stub

  bool operator==(const ViewContext&) const = default;
};

// The changed copy, or nothing when the reader receives the stored document itself.
std::optional<Document> redact_for_user(const Document& doc, const ViewContext& context);
// Always an owned document.
Document redacted_copy(const Document& doc, const ViewContext& context);

json::Value codes_for_reader(const json::Value& codes, const std::vector<CodeProgress>& progress);
json::Value filter_pins(const json::Value& pins, bool redact, const std::vector<std::string>& hidden);
json::Value combatant_stub_data(const Document& combatant);

}  // namespace kestu::server
