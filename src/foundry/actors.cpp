/*
 * Walks actors, items and effects from the top down and emits one document for each. A parent is
 * emitted or mapped first, because its new id is what its children are given as parent. Two keys
 * travel together on the way: the source key finds the children in the store, the mapped id links
 * them in the output.
 */
#include "foundry/actors.hpp"

#include "foundry/ids.hpp"

namespace kestu::foundry {

const FoundryCollection& collection_documents(const FoundryCollections& store, std::string_view name) {
  // Static, so the returned reference stays valid after the call even when the store lacks the
  // collection.
  static const FoundryCollection empty;
  auto found = store.find(name);
  return found == store.end() ? empty : found->second;
}

void convert_effects(Converter& converter, const FoundryCollections& store, std::string_view collection,
                     std::string_view parent_key, const std::string& parent_id) {
  for (const auto& [key, effect] : embedded_children(store, collection, parent_key)) {
    std::string id = map_document_id(converter, key);
    emit_document(converter, DocKind::effect, std::move(id), text_type(*effect), parent_id, document_body(*effect),
                  convert_ownership(converter, *effect));
  }
}

void convert_actor(Converter& converter, const FoundryCollections& actors) {
  for (const auto& [key, actor] : collection_documents(actors, "actors")) {
    std::string actor_id = emit_top_level(converter, DocKind::actor, "actors", key, actor);
    for (const auto& [item_key, item] : embedded_children(actors, "actors.items", key)) {
      // Kept in a variable and copied into the document, since the item's effects need the same id
      // afterwards.
      std::string item_id = map_document_id(converter, item_key);
      // An owned item follows its actor's rights: its own ownership is not read.
      emit_document(converter, DocKind::item, item_id, text_type(*item), actor_id, document_body(*item), Ownership{});
      convert_effects(converter, actors, "actors.items.effects", item_key, item_id);
    }
    convert_effects(converter, actors, "actors.effects", key, actor_id);
  }
}

void convert_item(Converter& converter, const FoundryCollections* items, const FoundryCollections* effects) {
  // A null store is skipped, so items and effects can be converted independently of each other.
  if (items) {
    for (const auto& [key, item] : collection_documents(*items, "items")) {
      std::string item_id = emit_top_level(converter, DocKind::item, "items", key, item);
      convert_effects(converter, *items, "items.effects", key, item_id);
    }
  }
  if (effects) {
    for (const auto& [key, effect] : collection_documents(*effects, "effects"))
      emit_top_level(converter, DocKind::effect, "effects", key, effect);
  }
}

}  // namespace kestu::foundry
