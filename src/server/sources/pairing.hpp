#pragma once
// Lining up a world document's subtree with the subtree of its source: one pair per document
// on either side, the source translated into the world's ids so that both read alike when
// nothing was edited.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "server/adventures/import_prep.hpp"
#include "server/sources/source_lookup.hpp"
#include "server/sources/source_ref.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct LiveWorld;

struct SourcePair {
  std::optional<std::string> current;   // the world document paired with the source document
  std::optional<Document> source;       // the source document in world ids
  std::optional<json::Value> baseline;  // the stored baseline of `current`
};

// A source list made ready for any number of pairings against it. Points into the list.
struct SourceIndex {
  // Id -> document; of two documents with one id, the later.
  std::unordered_map<std::string_view, const Document*> by_id;
  // Parent id -> the documents `by_id` holds that name it, in list order.
  std::unordered_map<std::string_view, std::vector<const Document*>> children;
};
SourceIndex index_sources(const std::vector<Document>& documents);

// A document of the running world marked as imported from one adventure.
struct AdventureMark {
  const Document* doc = nullptr;
  std::string document;  // its id in the adventure
  std::optional<std::uint64_t> imported_at;
};
// The world's documents marked from this adventure, in table order (ascending ids).
std::vector<AdventureMark> adventure_marks(const LiveWorld& world, std::string_view pack);
// Adventure id -> world id over one import run (`importedAt` equal, or absent on both sides):
// of two documents naming one adventure id, the first in table order.
IdMap same_import_ids(const std::vector<AdventureMark>& marks, std::optional<std::uint64_t> imported_at);

// None when the source holds no document under the key the reference names. Call with the
// running-world lock held; reads baselines from the world database and changes nothing.
std::optional<std::vector<SourcePair>> pair_with_source(LiveWorld& world, const Document& root, const SourceRef& ref,
                                                        const SourceDocuments& sources);
// The same with the source index and, for an adventure reference, the ids of the root's import
// run (`same_import_ids`), which the caller makes once for many roots.
std::optional<std::vector<SourcePair>> pair_with_indexed_source(LiveWorld& world, const Document& root,
                                                                const SourceRef& ref, const SourceIndex& index,
                                                                const IdMap* same_import);

// The data as compared for changes: without `_stats`, `folder` and `sort`, and without
// `original` and `format` of an object `body`.
json::Value comparable_data(const json::Value& data);

}  // namespace kestu::server
