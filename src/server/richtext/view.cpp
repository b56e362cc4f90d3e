/*
 * Works out what one reader may see of one document and hands the result to the redaction code.
 * user_view_of_document collects unknown languages, revealed sections, decoding progress, links to
 * hide and the blank stub flag into a ViewContext, without changing the document.
 * visible_documents_for applies it to each document of the requested kinds that the reader has
 * access to. The link index must have been built from the same documents, since links are taken
 * from it and not read from the text again.
 */
#include "server/richtext/view.hpp"

#include <algorithm>
#include <set>

#include "html/tag_scanner.hpp"
#include "server/richtext/foreign_text.hpp"
#include "server/richtext/resolve.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

// The pointer leads into the loaded system's manifest and is valid just as long as that stays
// loaded.
const LanguageSource* world_languages(const LiveWorld& world) {
  return world.system && world.system->manifest.languages ? &*world.system->manifest.languages : nullptr;
}

namespace {

const json::Value* member(const Document& doc, const char* name) {
  if (!doc.data.is_object()) return nullptr;
  auto it = doc.data.find(name);
  return it == doc.data.end() ? nullptr : &*it;
}

// A document that does not exist counts as unseen, so links to missing documents are hidden as
// well.
bool sees(const DocumentMap& docs, const SessionUser& reader, const Document* doc) {
  return doc && access_level(docs, reader, *doc) != AccessLevel::none;
}

// Whether a link in a reader's text leads somewhere the reader cannot see.
bool hides_target(const DocumentMap& docs, const SessionUser& reader, const LinkTarget& target) {
  if (const auto* entry = std::get_if<EntryRef>(&target)) return !sees(docs, reader, world_get(docs, entry->id));
  return !sees(docs, reader, link_direct_target(docs, target));
}

// Several links may lead to one target; the key is kept once. Keys stay in order of arrival until
// the caller sorts them.
struct HiddenList {
  std::vector<std::string> ids;
  void add(std::string key) {
    if (std::find(ids.begin(), ids.end(), key) == ids.end()) ids.push_back(std::move(key));
  }
};

}  // namespace

// A section counts when its value is the string "all" or an array holding the user's id. The word
// "all" inside an array has no special meaning. The result is sorted because contains_all uses a
// binary search.
std::vector<std::string> revealed_blocks(const Document& doc, std::string_view user_id) {
  std::vector<std::string> blocks;
  const json::Value* reveals = member(doc, "reveals");
  if (!reveals || !reveals->is_object()) return blocks;
  for (const auto& [section, value] : reveals->items()) {
    bool taken = value.is_string() && value.get_ref<const std::string&>() == "all";
    if (value.is_array()) {
      for (const auto& user : value) taken = taken || (user.is_string() && user.get_ref<const std::string&>() == user_id);
    }
    if (taken) blocks.push_back(section);
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

// True for an empty list, which is a link outside any secret section. A section without an id
// cannot be revealed, so one such block makes the answer false.
bool contains_all(const SecretBlocks& ids, const std::vector<std::string>& sorted) {
  for (const auto& id : ids) {
    if (!id || !std::binary_search(sorted.begin(), sorted.end(), *id)) return false;
  }
  return true;
}

ViewContext user_view_of_document(const DocumentMap& docs, const LinkIndex& index, const SessionUser& reader,
                                  const Document& doc, const ReaderLanguages& languages) {
  ViewContext context;
  const bool gm = is_gm_level(reader);
  std::optional<AccessLevel> level;
  // The access level is looked up on first need and then kept, so documents that need none of the
  // checks below skip the lookup.
  auto reader_level = [&] {
    if (!level) level = access_level(docs, reader, doc);
    return *level;
  };

  if (!languages.all) {
    std::set<std::string, std::less<>> used;
    if (doc.kind == DocKind::chat_message) {
      if (auto language = chat_language(doc.data)) used.emplace(*language);
    } else {
      for (std::string_view pointer : text_field_pointers(doc.kind)) {
        if (const std::string* text = text_at(doc.data, pointer)) collect_marked_languages(*text, used);
      }
    }
    std::erase_if(used, [&](const std::string& id) { return knows_language(languages, id); });
    // The set iterates in sorted order, which gives the sorted list that ViewContext asks for.
    // Owners read their own documents in plain text.
    if (!used.empty() && reader_level() != AccessLevel::owner) context.foreign.assign(used.begin(), used.end());
  }

  if (doc.kind == DocKind::page || doc.kind == DocKind::entry) {
    if (reader_level() != AccessLevel::owner) {
      context.redact = true;
      // Pages get no revealed sections, so for a reader who is not the owner each link inside a
      // page's secret section counts as withheld.
      if (doc.kind == DocKind::entry) {
        context.revealed = revealed_blocks(doc, reader.id);
        context.progress = user_code_progress(doc.data, reader.id);
      }
    }
  }

  // Links to documents the reader cannot see: in the texts of entries, pages and chat
  // messages and in their pins, for players and observers, as the index records them. Links
  // inside sections that will be withheld anyway, and hidden pins such a reader does not
  // receive, are left alone.
  if (!gm) {
    HiddenList hidden;
    // Keys are formed relative to the parent, or to the document itself when it has none.
    const std::string_view base = doc.parent ? std::string_view(*doc.parent) : std::string_view(doc.id);
    for (const ShownLink& link : shown_links_of(index, doc.id)) {
      // An owner is not redacted and receives secret sections and hidden pins, so for an owner the
      // links in them are checked too.
      if (context.redact && (link.hidden_pin || !contains_all(link.blocks, context.revealed))) continue;
      if (!hides_target(docs, reader, link.target)) continue;
      if (const auto* entry = std::get_if<EntryRef>(&link.target)) hidden.add(hidden_reference_key(*entry, base));
      else hidden.add(hidden_reference_key(std::get<PageRef>(link.target), base));
    }
    context.hidden = std::move(hidden.ids);
    std::sort(context.hidden.begin(), context.hidden.end());
  }

  if (doc.kind == DocKind::combatant) {
    const json::Value* seen = member(doc, "seen");
    // An explicit false is needed: a combatant with no "seen" value is shown in full. The combat
    // must also say "blank" for its unseen combatants.
    if (seen && seen->is_boolean() && !seen->get<bool>() && reader_level() != AccessLevel::owner && doc.parent) {
      if (const Document* combat = world_get(docs, *doc.parent)) {
        const json::Value* unseen = member(*combat, "unseen");
        context.stub = unseen && unseen->is_string() && unseen->get_ref<const std::string&>() == "blank";
      }
    }
  }
  return context;
}

std::vector<Document> visible_documents_for(const DocumentMap& docs, const LinkIndex& index,
                                            const SessionUser& reader, std::span<const DocKind> kinds,
                                            const LanguageSource* source) {
  // The reader's languages depend on the whole world and not on one document, so they are worked
  // out once before the loop.
  ReaderLanguages languages = reader_languages(docs, source, reader);
  std::vector<Document> visible;
  for (const auto& [id, doc] : docs) {
    if (std::find(kinds.begin(), kinds.end(), doc.kind) == kinds.end()) continue;
    if (access_level(docs, reader, doc) == AccessLevel::none) continue;
    visible.push_back(redacted_copy(doc, user_view_of_document(docs, index, reader, doc, languages)));
  }
  return visible;
}

}  // namespace kestu::server
