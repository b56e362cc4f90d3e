#pragma once
// Where a document came from: the text `_stats.compendiumSource` in its data, read as a
// reference to a compendium entry ("Compendium.{pack}.{Type}.{id}[.{Type}.{id}...]") or to
// a document of an adventure pack ("Adventure.{pack}.{id}").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace kestu::server {

struct AdventureRef {
  std::string pack;      // an installed content pack's id; may be empty
  std::string document;  // the document's id in the adventure's documents file
  bool operator==(const AdventureRef&) const = default;
};

struct CompendiumRef {
  std::string pack;      // the pack id as Foundry writes it (compared with foundry_pack_id)
  std::string document;  // the top-level entry holding the source
  std::string entry;     // the innermost document named; equals `document` for a top-level entry
  bool operator==(const CompendiumRef&) const = default;
};

using SourceRef = std::variant<AdventureRef, CompendiumRef>;

// The reference a source text names, or none for a text of neither form. Never fails.
std::optional<SourceRef> parse_source_ref(std::string_view text);

// The id the reference names inside its source: the adventure document, or the compendium entry.
std::string_view source_key(const SourceRef& ref);

// Same form and the same place: the adventure's pack, or the compendium's pack and entry.
bool same_source(const SourceRef& a, const SourceRef& b);

// The document's own reference: its source text parsed, or none.
std::optional<SourceRef> own_source_ref(const json::Value& data);

// `_stats.importedAt` when it is a non-negative whole number, else none.
std::optional<std::uint64_t> imported_at(const json::Value& data);

// True when the data's source is the adventure form naming this pack.
bool imported_from_adventure(std::string_view pack, const json::Value& data);

}  // namespace kestu::server
