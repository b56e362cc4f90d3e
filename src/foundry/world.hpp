#pragma once
// A Foundry world, or one compendium pack, converted into documents and an import report.
// Library work only: files leave through the AssetSink, accounts are found through the
// UserLookup; nothing here touches a database.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundry/converter.hpp"
#include "foundry/error.hpp"
#include "foundry/package.hpp"
#include "foundry/store.hpp"

namespace kestu::foundry {

struct ImportMember {
  std::string account;
  std::uint8_t role = 1;  // Foundry's user role number
  bool operator==(const ImportMember&) const = default;
};

struct WorldImport {
  std::vector<Document> documents;
  ImportReport report;
  std::vector<ImportMember> members;  // always empty for a compendium
};

// Implemented by the server over its accounts; must not fail.
struct UserLookup {
  virtual ~UserLookup() = default;
  virtual std::optional<std::string> find(std::string_view name) = 0;
};

// The fifteen world stores, in the order they are read.
inline constexpr std::string_view world_store_names[] = {
    "users",    "folders",   "scenes",   "actors", "items",    "effects", "journal", "tables",
    "macros",   "playlists", "settings", "messages", "combats", "cards",   "fog"};

inline constexpr std::string_view nedb_world_message =
    "{}: this world uses Foundry's older NeDB storage (open it once in Foundry V11 or later, then import it)";
inline constexpr std::string_view nedb_stores_note = "stores in Foundry's older NeDB format";
inline constexpr std::string_view unreadable_entries_note = "store entries that could not be read";

// Every id that at least two documents of these stores share (an embedded document counts by
// the part of its key after the last '.').
std::unordered_set<std::string> collect_repeated_ids(std::span<const FoundryCollections* const> stores);

std::expected<WorldImport, FoundryError> import_world(const FoundryManifest& manifest, UserLookup& users,
                                                      AssetSink& assets);

// One compendium pack of a package, converted by its document type.
std::expected<WorldImport, FoundryError> convert_documents(const FoundryManifest& manifest, const ManifestPack& pack,
                                                           AssetSink& assets);

}  // namespace kestu::foundry
