#pragma once
// Foundry's LevelDB document stores read into memory. A store is never opened where Foundry
// keeps it: opening replays the log and writes, and a running Foundry holds the lock. Its
// files are copied into a private folder, the copy is read and the folder removed again.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundry/error.hpp"
#include "foundry/package.hpp"
#include "json/json.hpp"

namespace kestu::foundry {

// Collection name -> document key -> the document's JSON; both ordered by bytes.
using FoundryCollection = std::map<std::string, json::Value, std::less<>>;
using FoundryCollections = std::map<std::string, FoundryCollection, std::less<>>;

struct FoundryStore {
  FoundryCollections collections;
  // Keys of entries whose value could not be taken (not JSON, or nested too deeply), in key
  // order, so that callers can report them instead of losing documents silently.
  std::vector<std::string> unreadable_keys;
};

// Converted documents sit a few levels deeper than their source (a tile inside its scene's
// data, inside the document envelope), so store values keep this much headroom below the
// JSON reader's own limit: a value deeper than this could never be loaded back.
inline constexpr std::size_t store_value_nesting_headroom = 8;
inline constexpr std::size_t store_value_max_depth = json::max_depth - store_value_nesting_headroom;

std::expected<FoundryStore, FoundryError> read_leveldb_pack(const std::filesystem::path& store_folder);

// Removes the private copies in the temporary folder whose process has ended: a read cut off
// by a kill leaves its copy, as large as the store it copied, and nothing else would clear it.
void remove_leftover_private_copies();

// The store folder/"data"/name of a world; the empty store when it has no CURRENT entry.
std::expected<FoundryStore, FoundryError> open_world_collection(const FoundryManifest& manifest,
                                                                std::string_view store_name);

// Takes one raw entry of a store: a key "!collection!document key" with a JSON value is
// added; another key is no document; a value that cannot be read is listed by its key.
enum class EntryOutcome : std::uint8_t { added, not_a_document, unreadable };
EntryOutcome add_store_entry(FoundryStore& store, std::string_view key, std::string_view value);

// Deepest nesting of arrays and objects in a JSON text, counted without parsing; stops
// counting once `limit` is passed.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// The direct children of a parent in a sub-collection ("actors.items"), by their "sort"
// member (missing or not a number: 0), ties in key order. They point into `collections`.
using EmbeddedChild = std::pair<std::string_view, const json::Value*>;
std::vector<EmbeddedChild> embedded_children(const FoundryCollections& collections, std::string_view collection,
                                             std::string_view parent_key);

// A JSON value as a double when it is a number, else 0; with the total order of doubles
// (-0 before 0) it sorts children, results and the like.
double number_or_zero(const json::Value* value);
inline bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace kestu::foundry
