#pragma once
// An adventure's documents made ready for the running world: fresh ids with every link
// between them rewritten, top-level documents filed into one new folder per kind, and the
// source mark that tells later imports and comparisons where each document came from.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/world/document.hpp"

namespace kestu::server {

struct LiveWorld;

// Old id -> new id.
using IdMap = std::map<std::string, std::string, std::less<>>;

// In every string inside `value` (member names left alone), each 16-byte run equal to a key of
// `ids` that has no ASCII letter or digit right before or after it becomes the key's value.
void walk_json_strings(json::Value& value, const IdMap& ids);
// The same with the new id of each run given by `lookup` (none: the run stays).
using IdLookup = std::function<const std::string*(std::string_view old_id)>;
void walk_json_strings(json::Value& value, const IdLookup& lookup);

// The source mark of a document imported from an adventure: "Adventure.{pack}.{id}".
std::string adventure_source(std::string_view pack_id, std::string_view document_id);
// What every source mark of one adventure begins with: "Adventure.{pack}.".
std::string adventure_source_prefix(std::string_view pack_id);
// Sets `_stats.compendiumSource` and `_stats.importedAt`, keeping `_stats`'s other members; a
// missing or non-object `_stats` becomes a new object.
void mark_adventure_source(json::Value& data, std::string_view pack_id, std::string_view document_id,
                           std::uint64_t imported_at);

// None when no document of the world carries this adventure's source mark; else the latest
// whole-number `importedAt` among those that do (0 when none has one).
std::optional<std::uint64_t> find_adventure_import(const LiveWorld& world, std::string_view pack_id);

// The documents to create: the new kind folders first, then the adventure's documents in the
// file's order. `next_id` gives fresh 16-character ids.
std::vector<Document> prepare_adventure_import(std::string_view pack_id, std::string_view title,
                                               const std::vector<Document>& documents, std::uint64_t imported_at,
                                               const std::function<std::string()>& next_id);

}  // namespace kestu::server
