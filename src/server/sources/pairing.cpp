/*
 * Lines up a world subtree with its source in stages: the references world documents carry come
 * first, then equal kind, type and name, and for adventures the other ids of the same import run.
 * The resulting map from source id to world id both chooses the pairs and rewrites the source
 * copies, so matching has to finish before the first copy is translated. The index and the marks
 * point into the documents they were built from, which must stay alive and in place while they are
 * used.
 */
#include "server/sources/pairing.hpp"

#include <algorithm>
#include <unordered_set>

#include "server/adventures/import_prep.hpp"
#include "server/world/data_access.hpp"
#include "server/world/live_world.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

// Breadth first from `root`, each id once: a parent cycle ends where it comes back.
template <class Children>
std::vector<const Document*> subtree_in_order(const Document& root, Children&& children_of_id) {
  // `order` is both result and queue: the loop goes by position because appending children may
  // reallocate the vector.
  std::vector<const Document*> order{&root};
  std::unordered_set<std::string_view> listed{root.id};
  for (std::size_t at = 0; at < order.size(); ++at) {
    for (const Document* child : children_of_id(order[at]->id))
      if (listed.insert(child->id).second) order.push_back(child);
  }
  return order;
}

// Two documents without a name count as equal, so unnamed lights can pair on kind and type alone.
bool same_name(const json::Value& a, const json::Value& b) {
  const json::Value* left = member(a, "name");
  const json::Value* right = member(b, "name");
  if (!left || !right) return !left && !right;
  return json::equal(*left, *right);
}

std::optional<json::Value> stored_baseline(LiveWorld& world, std::string_view id) {
  auto baseline = source_baseline(world.db, id);
  if (!baseline) return std::nullopt;
  return std::move(*baseline);
}

// Works on a copy, since the source list may serve further pairings. An id the lookup doesn't know
// stays as it is, in the document's own id, its parent and its data alike.
Document translated(const Document& source, const IdLookup& world_id_of) {
  Document copy = source;
  if (const std::string* mapped = world_id_of(copy.id)) copy.id = *mapped;
  if (copy.parent) {
    if (const std::string* mapped = world_id_of(*copy.parent)) copy.parent = *mapped;
  }
  walk_json_strings(copy.data, world_id_of);
  return copy;
}

const std::string* find_id(const IdMap& ids, std::string_view id) {
  auto found = ids.find(id);
  return found == ids.end() ? nullptr : &found->second;
}

}  // namespace

SourceIndex index_sources(const std::vector<Document>& documents) {
  SourceIndex index;
  index.by_id.reserve(documents.size());
  for (const Document& doc : documents) index.by_id[doc.id] = &doc;
  // A second pass, because only now is it settled which document holds each id. With `sDup` listed
  // under `sScene` and later under `sActor`, the first fails the pointer check and only `sActor`
  // gets the child.
  for (const Document& doc : documents) {
    if (doc.parent && index.by_id.at(doc.id) == &doc) index.children[*doc.parent].push_back(&doc);
  }
  return index;
}

std::vector<AdventureMark> adventure_marks(const LiveWorld& world, std::string_view pack) {
  std::vector<AdventureMark> marks;
  for (const auto& [id, doc] : world.docs) {
    auto ref = own_source_ref(doc.data);
    const auto* adventure = ref ? std::get_if<AdventureRef>(&*ref) : nullptr;
    if (adventure && adventure->pack == pack) marks.push_back({&doc, adventure->document, imported_at(doc.data)});
  }
  // The order decides which document wins in `same_import_ids`, where `emplace` keeps the first of
  // two marks naming one adventure id.
  std::ranges::sort(marks, {}, [](const AdventureMark& mark) -> std::string_view { return mark.doc->id; });
  return marks;
}

IdMap same_import_ids(const std::vector<AdventureMark>& marks, std::optional<std::uint64_t> imported_at) {
  IdMap ids;
  for (const AdventureMark& mark : marks)
    if (mark.imported_at == imported_at) ids.emplace(mark.document, mark.doc->id);
  return ids;
}

std::optional<std::vector<SourcePair>> pair_with_source(LiveWorld& world, const Document& root, const SourceRef& ref,
                                                        const SourceDocuments& sources) {
  if (sources.documents.empty()) return std::nullopt;
  const SourceIndex index = index_sources(sources.documents);
  if (const auto* adventure = std::get_if<AdventureRef>(&ref)) {
    const IdMap same_import = same_import_ids(adventure_marks(world, adventure->pack), imported_at(root.data));
    return pair_with_indexed_source(world, root, ref, index, &same_import);
  }
  return pair_with_indexed_source(world, root, ref, index, nullptr);
}

// Walks both subtrees breadth first, fills `ids` (source to world) by reference and then by name,
// and emits the pairs in source order, followed by the world documents left over. The root is
// paired up front, which is why the matching loops start at 1.
std::optional<std::vector<SourcePair>> pair_with_indexed_source(LiveWorld& world, const Document& root,
                                                                const SourceRef& ref, const SourceIndex& index,
                                                                const IdMap* same_import) {
  const std::string_view root_key = source_key(ref);
  auto root_source = index.by_id.find(root_key);
  if (root_source == index.by_id.end()) return std::nullopt;

  // A named object, because the lambda returns a reference and a temporary would be gone by the
  // time it is read.
  const std::vector<const Document*> no_children;
  auto source_children = [&](std::string_view id) -> const std::vector<const Document*>& {
    auto found = index.children.find(id);
    return found == index.children.end() ? no_children : found->second;
  };
  const std::vector<const Document*> source_order = subtree_in_order(*root_source->second, source_children);
  const std::vector<const Document*> world_order =
      subtree_in_order(root, [&](std::string_view id) { return children_of(world, id); });

  IdMap ids{{std::string(root_key), root.id}};
  std::unordered_set<std::string_view> matched{root.id};

  // By reference: world documents that name a document of the same source.
  for (std::size_t at = 1; at < world_order.size(); ++at) {
    const Document& doc = *world_order[at];
    auto own = own_source_ref(doc.data);
    if (!own || !same_source(*own, ref)) continue;
    const std::string_view key = source_key(*own);
    // A key the source no longer holds leaves the document unmatched, so the last loop lists it
    // without a source.
    if (!index.by_id.contains(key)) continue;
    // Of two world documents naming one key the later takes the pair. The earlier is still put in
    // `matched`, so it is neither paired by name nor listed as left over: `wTok1a` gives way to
    // `wTok1b` and appears nowhere.
    ids.insert_or_assign(std::string(key), doc.id);
    matched.insert(doc.id);
  }

  // By name: documents made by hand that stand where a source document stands.
  for (std::size_t at = 1; at < source_order.size(); ++at) {
    const Document& source = *source_order[at];
    if (ids.contains(source.id)) continue;
    for (std::size_t candidate = 1; candidate < world_order.size(); ++candidate) {
      const Document& doc = *world_order[candidate];
      // A document that carries a source text is never paired by name, even when its reference led
      // nowhere.
      if (matched.contains(doc.id) || compendium_source_text(doc.data) || doc.kind != source.kind ||
          doc.type != source.type || !same_name(doc.data, source.data))
        continue;
      ids.emplace(source.id, doc.id);
      // Each world document is taken once, so two source tokens of the same name get two different
      // ones, in breadth-first order.
      matched.insert(doc.id);
      break;
    }
  }

  // The rest of the same import, so that links out of the subtree translate too; what the
  // subtree paired itself comes first.
  const bool adventure = std::holds_alternative<AdventureRef>(ref);
  const IdLookup world_id_of = [&](std::string_view id) -> const std::string* {
    if (const std::string* own = find_id(ids, id)) return own;
    return adventure && same_import ? find_id(*same_import, id) : nullptr;
  };

  std::vector<SourcePair> pairs;
  pairs.reserve(source_order.size());
  for (const Document* source : source_order) {
    SourcePair pair;
    // The lookup also covers the import run, so `current` can be a document outside the root's
    // subtree.
    if (const std::string* mapped = world_id_of(source->id)) {
      pair.current = *mapped;
      pair.baseline = stored_baseline(world, *mapped);
    }
    pair.source = translated(*source, world_id_of);
    pairs.push_back(std::move(pair));
  }
  // World documents of the same source that no source document was paired with.
  for (std::size_t at = 1; at < world_order.size(); ++at) {
    const Document& doc = *world_order[at];
    if (matched.contains(doc.id)) continue;
    auto own = own_source_ref(doc.data);
    if (!own || !same_source(*own, ref)) continue;
    pairs.push_back(SourcePair{doc.id, std::nullopt, stored_baseline(world, doc.id)});
  }
  return pairs;
}

// Only the top level is stripped: a `sort` inside another object still counts as a difference, and
// so does `original` beside a `body` that is plain text. Data that isn't an object is returned
// whole.
json::Value comparable_data(const json::Value& data) {
  json::Value copy = data;
  if (!copy.is_object()) return copy;
  copy.erase("_stats");
  copy.erase("folder");
  copy.erase("sort");
  if (auto body = copy.find("body"); body != copy.end() && body->is_object()) {
    body->erase("original");
    body->erase("format");
  }
  return copy;
}

}  // namespace kestu::server
