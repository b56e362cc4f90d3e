#pragma once
// The staged view of one batch: the running world's documents underneath, and an overlay of
// what the batch has created, changed or removed so far. Every rule of the op engine reads
// documents through it, so each operation sees the effects of the earlier ones.

#include <optional>
#include <set>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/world/document.hpp"

namespace kestu::server {

// Lookups by string_view without building a string.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

using DocumentMap = std::unordered_map<std::string, Document, IdHash, std::equal_to<>>;
// Parent id to its children's ids, each set ordered byte-wise.
using SortedIds = std::set<std::string, std::less<>>;
using ChildrenIndex = std::unordered_map<std::string, SortedIds, IdHash, std::equal_to<>>;

struct StagedView {
  const DocumentMap& base;
  std::vector<std::string> order;  // touched ids, in first-touch order
  // A document changed in this batch, or nullopt for one removed in it.
  std::unordered_map<std::string, std::optional<Document>, IdHash, std::equal_to<>> overlay;
  // Touched ids whose changes are no step of the user's history: the batch stamps no version
  // for them, so a later undo neither takes them back nor stumbles over their later edits.
  std::unordered_set<std::string, IdHash, std::equal_to<>> outside_history;

  explicit StagedView(const DocumentMap& documents) : base(documents) {}
};

// The staged document with this id, or null when it does not exist (or was removed).
inline const Document* staged_get(const StagedView& view, std::string_view id) {
  if (auto it = view.overlay.find(id); it != view.overlay.end()) return it->second ? &*it->second : nullptr;
  auto it = view.base.find(id);
  return it == view.base.end() ? nullptr : &it->second;
}

// Puts a document (or removal, with nullopt) under its id.
inline void staged_put(StagedView& view, const std::string& id, std::optional<Document> doc) {
  auto [it, inserted] = view.overlay.try_emplace(id);
  if (inserted) view.order.push_back(id);
  it->second = std::move(doc);
}

inline const Document* world_get(const DocumentMap& docs, std::string_view id) {
  auto it = docs.find(id);
  return it == docs.end() ? nullptr : &it->second;
}

}  // namespace kestu::server
