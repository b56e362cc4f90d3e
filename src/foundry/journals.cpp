/*
 * Folds journals and their pages into entry documents. Both ways in, convert_journal for a Foundry
 * store and import_entries for stored documents, go through convert_pages, which builds the
 * journal's entry and then one entry per page in the order given by order_pages. Building an entry
 * works by consumption: known members are taken out of a copy of the source fields, and what is
 * left at the end is kept under `foundry`. Members must therefore be taken or erased before
 * attach_foundry_extras runs, or they appear twice.
 */
#include "foundry/journals.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundry/ids.hpp"
#include "foundry/scene_values.hpp"
#include "html/sanitize.hpp"
#include "shared/unicode.hpp"

namespace kestu::foundry {
namespace {

using scene_values::at;
using scene_values::member;
using scene_values::number;

// Takes a member out of `fields`; nothing when it is absent or null (a null is dropped).
std::optional<json::Value> take(json::Value& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  json::Value value = std::move(*it);
  // The erase comes before the null test, so a null member also leaves `fields` and cannot turn up
  // among the extras.
  fields.erase(it);
  if (value.is_null()) return std::nullopt;
  return value;
}

json::Value object_or_empty(const json::Value& value) { return value.is_object() ? value : json::Value::object(); }

json::Value html_body(std::string html) { return json::Value::object({{"format", "html"}, {"html", std::move(html)}}); }

// The entry has no type of its own: a page's type survives only in the data, under `foundry`.
Document entry_of(const Document& source, json::Value data, std::optional<std::string> parent) {
  return Document{source.id, DocKind::entry, std::nullopt, std::move(parent), std::move(data), source.ownership,
                  source.version};
}

}  // namespace

json::Value entry_base_data(json::Value& fields, bool inherit_access) {
  json::Value data = json::Value::object();
  // Any value other than null is kept as the name, even one that is not a text.
  data["name"] = take(fields, "name").value_or("");
  data["type"] = "note";
  data["inheritAccess"] = inherit_access;
  for (std::string_view name : {"flags", "_stats"}) {
    if (auto value = take(fields, name)) data[std::string(name)] = std::move(*value);
  }
  return data;
}

void attach_foundry_extras(json::Value& data, json::Value fields) {
  if (fields.is_object() && !fields.empty()) data["foundry"] = std::move(fields);
}

json::Value page_entry_data(const Document& page, std::size_t position) {
  json::Value fields = object_or_empty(page.data);
  std::string kind;
  // A type on the document wins even when it is empty; the data's own `type` counts only when the
  // document has none at all.
  if (page.type) {
    kind = *page.type;
  } else if (const json::Value* type = member(fields, "type"); type && type->is_string()) {
    kind = type->get<std::string>();
  }
  fields.erase("type");

  json::Value data = entry_base_data(fields, true);
  // The entry's sort is the page's index, not Foundry's number. A page with sort 50 at position 4
  // gets sort 4 here, and the 50 is kept as foundry.sort.
  data["sort"] = position;
  if (auto title = fields.find("title"); title != fields.end()) {
    // A title that is not an object is dropped, not passed on to the extras.
    if (title->is_object()) data["title"] = std::move(*title);
    fields.erase("title");
  }

  json::Value body = html_body("");
  if (const json::Value* text = member(fields, "text"); text && text->is_object()) {
    if (const json::Value* content = member(*text, "content"); content && content->is_string()) body["html"] = *content;
    if (const json::Value* markdown = member(*text, "markdown"); markdown && markdown->is_string()) {
      const std::string& value = markdown->get_ref<const std::string&>();
      // Trimming only decides whether there is any markdown; the stored text keeps its outer white
      // space.
      if (!shared::trim_white_space(value).empty()) body["markdown"] = value;
    }
  }
  // The text, content and markdown pointers refer into `fields`, so the erase has to wait until
  // they have been used. It also discards the other members of `text`, such as a format number.
  fields.erase("text");
  data["body"] = std::move(body);

  if (kind == "image" || kind == "video" || kind == "pdf") {
    json::Value media = json::Value::object();
    media["kind"] = kind;
    // A missing source is written as an explicit null, so media always has a `src` member.
    media["src"] = take(fields, "src").value_or(nullptr);
    if (const json::Value* image = member(fields, "image"); image && image->is_object()) {
      if (const json::Value* caption = member(*image, "caption");
          caption && caption->is_string() && !caption->get_ref<const std::string&>().empty()) {
        media["caption"] = *caption;
        // The caption is copied first because this erase invalidates both pointers. The whole
        // image object goes with it; without a usable caption it stays and ends up among the
        // extras.
        fields.erase("image");
      }
    }
    if (kind == "video") {
      if (auto video = take(fields, "video")) media["video"] = std::move(*video);
    }
    data["media"] = std::move(media);
  }

  fields["type"] = kind;
  // Taking the sort and putting it back removes a null one and leaves any other value as it was.
  if (auto sort = take(fields, "sort")) fields["sort"] = std::move(*sort);
  attach_foundry_extras(data, std::move(fields));
  return data;
}

std::vector<const Document*> order_pages(const Document& journal, const std::vector<const Document*>& pages) {
  std::unordered_map<std::string, std::size_t> positions;
  if (const json::Value* list = member(journal.data, "pages"); list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Value& element = (*list)[i];
      if (!element.is_string()) continue;
      const std::string& id = element.get_ref<const std::string&>();
      // emplace does nothing for an id already present, so a repeated id keeps its first place.
      // With ["P3", 5, "P1", "P3"], P3 gets 0 and P1 gets 2, as the number still uses up an index.
      positions.emplace(id, i);
      // The second key is the form map_document_id derives for a repeated page id, so such a page
      // is still found in the list when the journal's id is its Foundry key.
      positions.emplace(stable_id(journal.id + "." + id), i);
    }
  }
  struct Keys {
    const Document* page;
    double sort;
    std::size_t position;
    std::optional<double> zod;
    std::string name;
  };
  // The sort keys are worked out once per page, which saves lookups and lower-casing in every
  // comparison. A missing or non-numeric sort counts as 0, and an unlisted page gets the largest
  // position, which puts it after the listed pages of equal sort.
  std::vector<Keys> keyed;
  keyed.reserve(pages.size());
  for (const Document* page : pages) {
    const json::Value* sort = member(page->data, "sort");
    auto found = positions.find(page->id);
    std::optional<double> zod = number(at(page->data, {"flags", "zod", "zodId"}));
    const json::Value* name = member(page->data, "name");
    keyed.push_back({page, sort && sort->is_number() ? sort->get<double>() : 0.0,
                     found == positions.end() ? std::numeric_limits<std::size_t>::max() : found->second, zod,
                     name && name->is_string() ? shared::to_lower(name->get_ref<const std::string&>()) : std::string()});
  }
  std::ranges::stable_sort(keyed, [](const Keys& a, const Keys& b) {
    if (auto order = std::strong_order(a.sort, b.sort); order != 0) return order < 0;
    if (a.position != b.position) return a.position < b.position;
    if (a.zod && b.zod) {
      if (auto order = std::strong_order(*a.zod, *b.zod); order != 0) return order < 0;
    }
    return a.name < b.name;
  });
  std::vector<const Document*> ordered;
  ordered.reserve(keyed.size());
  for (const Keys& k : keyed) ordered.push_back(k.page);
  return ordered;
}

std::vector<Document> convert_pages(const Document& journal, const std::vector<const Document*>& pages) {
  json::Value fields = object_or_empty(journal.data);
  json::Value data = entry_base_data(fields, false);
  // Only an absent or null sort becomes 0; a value of another type is passed through.
  data["sort"] = take(fields, "sort").value_or(0);
  for (std::string_view name : {"folder", "img"}) {
    if (auto value = take(fields, name)) data[std::string(name)] = std::move(*value);
  }
  // The journal's own entry has an empty body, and a `content` member of the journal goes to the
  // extras.
  data["body"] = html_body("");
  attach_foundry_extras(data, std::move(fields));

  std::vector<Document> entries;
  entries.reserve(pages.size() + 1);
  entries.push_back(entry_of(journal, std::move(data), std::nullopt));
  std::size_t position = 0;
  for (const Document* page : order_pages(journal, pages))
    entries.push_back(entry_of(*page, page_entry_data(*page, position++), journal.id));
  return entries;
}

std::vector<Document> import_entries(const std::vector<Document>& documents) {
  // The maps hold pointers into `documents`, which stays unchanged for the whole call. All
  // journals are collected before the pages are assigned, because a page may stand ahead of its
  // journal in the input.
  std::unordered_map<std::string, const Document*> journals;
  for (const Document& doc : documents) {
    if (doc.kind == DocKind::journal) journals.insert_or_assign(doc.id, &doc);
  }
  std::unordered_map<std::string, std::vector<const Document*>> pages_of;
  auto journal_of = [&](const Document& page) -> const Document* {
    if (!page.parent) return nullptr;
    auto found = journals.find(*page.parent);
    return found == journals.end() ? nullptr : found->second;
  };
  for (const Document& doc : documents) {
    if (doc.kind == DocKind::page && journal_of(doc)) pages_of[*doc.parent].push_back(&doc);
  }
  std::vector<Document> out;
  out.reserve(documents.size());
  for (const Document& doc : documents) {
    if (doc.kind == DocKind::page) {
      // This page comes out together with its journal, at the journal's place in the output.
      if (journal_of(doc)) continue;
      json::Value data = page_entry_data(doc, 0);
      // page_entry_data assumes a parent and sets this to true; an entry without a parent has
      // nothing to inherit from.
      data["inheritAccess"] = false;
      out.push_back(entry_of(doc, std::move(data), std::nullopt));
    } else if (doc.kind == DocKind::journal) {
      static const std::vector<const Document*> no_pages;
      auto pages = pages_of.find(doc.id);
      for (Document& entry : convert_pages(doc, pages == pages_of.end() ? no_pages : pages->second))
        out.push_back(std::move(entry));
    } else {
      out.push_back(doc);
    }
  }
  return out;
}

void convert_journal(Converter& converter, const FoundryCollections& store) {
  auto journals = store.find("journal");
  if (journals == store.end()) return;
  for (const auto& [key, value] : journals->second) {
    // Through the top-level helper: a journal whose Foundry id an actor or item already took
    // gets a derived id instead of replacing that document.
    std::string id = top_level_id(converter, "journal", key);
    // document_body has removed the `pages` and `categories` lists when they hold only ids. The
    // categories come back as full objects, and the page list is restored as written because
    // order_pages reads it.
    json::Value data = document_body(value);
    json::Value categories = json::Value::array();
    for (const auto& category : embedded_children(store, "journal.categories", key)) categories.push_back(*category.second);
    if (!categories.empty()) data["categories"] = std::move(categories);
    if (const json::Value* list = member(value, "pages"); list && list->is_array()) data["pages"] = *list;
    // This document is never emitted itself; it only feeds convert_pages. Its id is copied, not
    // moved, because each page below takes it as parent.
    Document journal{id, DocKind::journal, std::nullopt, std::nullopt, std::move(data), convert_ownership(converter, value), 0};

    std::vector<Document> pages;
    for (const auto& [page_key, page] : embedded_children(store, "journal.pages", key)) {
      json::Value page_data = document_body(*page);
      // The sanitising has to happen here, since page_entry_data copies text.content into the body
      // as it finds it.
      if (auto text = page_data.find("text"); text != page_data.end() && text->is_object()) {
        if (auto content = text->find("content"); content != text->end() && content->is_string())
          *content = html::sanitize_html(content->get_ref<const std::string&>());
      }
      pages.push_back(Document{map_document_id(converter, page_key), DocKind::page, text_type(*page), id,
                               std::move(page_data), convert_ownership(converter, *page), 0});
    }
    // The pointers are taken only once `pages` is complete, because a push_back could move its
    // elements and leave earlier pointers dangling.
    std::vector<const Document*> page_refs;
    for (const Document& page : pages) page_refs.push_back(&page);
    // The journal's entry comes first, so a parent is emitted before its children. Its id is in
    // emitted_ids by the time the next journal asks for one.
    for (Document& entry : convert_pages(journal, page_refs)) {
      emit_document(converter, DocKind::entry, std::move(entry.id), std::nullopt, std::move(entry.parent),
                    std::move(entry.data), std::move(entry.ownership));
    }
  }
}

}  // namespace kestu::foundry
