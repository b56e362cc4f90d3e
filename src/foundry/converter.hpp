#pragma once
// The state one conversion run shares between its converters, and the one way referenced
// files leave the conversion: the asset sink that the server implements.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "foundry/package.hpp"
#include "foundry/report.hpp"
#include "json/json.hpp"
#include "shared/document.hpp"

namespace kestu::foundry {

using shared::AccessLevel;
using shared::DocKind;
using shared::Document;
using shared::Ownership;

struct AssetStored {
  std::string reference;  // "asset:" + hash + "." + extension
};
struct AssetUnsupported {};
struct AssetFailed {
  std::string error;  // one line, shown in the report
};
using AssetOutcome = std::variant<AssetStored, AssetUnsupported, AssetFailed>;

// Implemented by the server over its asset store.
struct AssetSink {
  virtual ~AssetSink() = default;
  virtual AssetOutcome store(std::span<const std::byte> bytes, std::string_view name) = 0;
  // The stored reference of an asset the sink already holds for a Foundry reference.
  virtual std::optional<std::string> existing_asset(std::string_view /*reference*/) { return std::nullopt; }
  // The store's own refusal text for a file of this size, so that a file the store would
  // refuse as too large is never read into memory; none while the size is acceptable.
  virtual std::optional<std::string> refuse_size(std::uint64_t /*size*/) const { return std::nullopt; }
};

struct Converter {
  ImportReport report;
  std::vector<Document> documents;
  std::map<std::string, std::string, std::less<>> users;  // Foundry user id -> account id
  const FoundryManifest& manifest;
  AssetSink& assets;
  std::map<std::string, std::optional<std::string>, std::less<>> stored;  // reference -> stored reference
  std::unordered_set<std::string> repeated_ids;
  std::uint64_t remapped_ids = 0;
  // Every id emitted so far: a top-level document whose Foundry id is taken already (an actor
  // and an item sharing one) gets a derived id instead of overwriting the first.
  std::unordered_set<std::string> emitted_ids;

  Converter(ImportReport start, const FoundryManifest& manifest_, AssetSink& sink)
      : report(std::move(start)), manifest(manifest_), assets(sink) {}
};

// The name a document is shown and looked up by: a non-empty `name`, else a text `_id`.
std::string document_name(const json::Value& value);

void count_converted(Converter& converter, std::string_view kind_name);

std::string_view doc_kind_name(DocKind kind);

}  // namespace kestu::foundry
