#pragma once
// Actors with the items and effects they hold, free-standing items with their effects, and
// free-standing effects. Foundry's data is kept as it is; game-system fields are checked by
// the import against the system's schema later.

#include <string_view>

#include "foundry/converter.hpp"
#include "foundry/store.hpp"

namespace kestu::foundry {

// The effects of one parent: its children in `collection`, each with `parent_id` as parent.
void convert_effects(Converter& converter, const FoundryCollections& store, std::string_view collection,
                     std::string_view parent_key, const std::string& parent_id);

// Each actor, then its owned items (each followed by its effects), then the actor's effects.
void convert_actor(Converter& converter, const FoundryCollections& actors);

// Free-standing items with their effects, then free-standing effects; either store may be absent.
void convert_item(Converter& converter, const FoundryCollections* items, const FoundryCollections* effects);

// The documents of one collection, in key order (empty when the store has none).
const FoundryCollection& collection_documents(const FoundryCollections& store, std::string_view name);

}  // namespace kestu::foundry
