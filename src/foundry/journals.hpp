#pragma once
// Journals become entries: a journal is the top entry, each page an entry under it in page
// order. The same folding turns stored journal and page documents of the older two-kind
// shape into entries (`import_entries`).

#include <cstddef>
#include <vector>

#include "foundry/converter.hpp"
#include "foundry/store.hpp"
#include "json/json.hpp"

namespace kestu::foundry {

// The journals of a store (world or compendium): pages' HTML sanitised, ids of journals taken
// like every top-level id, entries emitted with their file references stored.
void convert_journal(Converter& converter, const FoundryCollections& store);

// A journal document and its page documents (any order) as the top entry, then the page
// entries in page order.
std::vector<Document> convert_pages(const Document& journal, const std::vector<const Document*>& pages);

// Pages by Foundry sort, then their place in the journal's page list, then the Zod id, then
// the lower-cased name.
std::vector<const Document*> order_pages(const Document& journal, const std::vector<const Document*>& pages);

// The data of a page's entry at `position` in its journal.
json::Value page_entry_data(const Document& page, std::size_t position);

// Takes name, flags and _stats out of `fields` into a new entry data object.
json::Value entry_base_data(json::Value& fields, bool inherit_access);

// Sets data.foundry to the fields left when there are any.
void attach_foundry_extras(json::Value& data, json::Value fields);

// Each journal replaced by its entries; a page of a listed journal left out (it is in that
// journal's entries); a page without its journal becomes a top-level entry; other documents
// copied. Ids, versions and ownership stay.
std::vector<Document> import_entries(const std::vector<Document>& documents);

}  // namespace kestu::foundry
