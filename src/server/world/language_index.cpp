/*
 * Answers two questions about readers' languages: which documents a reader's languages come from,
 * and which documents look different because of them. index_language_sources replaces a document's
 * old state with its new one in the index, while add_language_readers works from the document map
 * alone and goes from a changed document to the readers it affects. The set of documents with
 * language text stays unset until language_text_documents first scans the map, and updates keep it
 * current from then on.
 */
#include "server/world/language_index.hpp"

#include "html/tag_scanner.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

bool is_grant_setting(const Document& doc) { return doc.kind == DocKind::setting && doc.type == "languages"; }

// Adding and removing run the same ownership tests, so a removal must be given the actor as it was
// when added; with newer ownership, users who have since lost the owner level would keep it.
void index_actor(LanguageIndex& index, const Document& actor, bool add) {
  auto change = [&](IdSet& owned) {
    if (add) owned.insert(actor.id);
    else owned.erase(actor.id);
  };
  if (actor.ownership.default_level == AccessLevel::owner) change(index.actors_owned_by_everyone);
  for (const auto& [user, level] : actor.ownership.users) {
    if (level != AccessLevel::owner) continue;
    if (add) {
      index.actors_owned_by[user].insert(actor.id);
    } else if (auto owned = index.actors_owned_by.find(user); owned != index.actors_owned_by.end()) {
      owned->second.erase(actor.id);
      if (owned->second.empty()) index.actors_owned_by.erase(owned);
    }
  }
}

void add_owners(const Document& actor, LanguageReaders& readers) {
  if (actor.ownership.default_level == AccessLevel::owner) readers.everyone = true;
  for (const auto& [user, level] : actor.ownership.users)
    if (level == AccessLevel::owner) readers.users.insert(user);
}

const Document* parent_of(const DocumentMap& docs, const Document& doc) {
  return doc.parent ? world_get(docs, *doc.parent) : nullptr;
}

}  // namespace

// The result is a view into `data`, usable only while that string lives unchanged.
std::optional<std::string_view> chat_language(const json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("language");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const std::string& language = it->get_ref<const std::string&>();
  if (language.empty() || language == "common") return std::nullopt;
  return std::string_view(language);
}

bool has_language_text(const Document& doc) {
  if (doc.kind == DocKind::chat_message) return chat_language(doc.data).has_value();
  for (std::string_view pointer : text_field_pointers(doc.kind)) {
    const std::string* text = text_at(doc.data, pointer);
    if (text && html::contains_ignoring_ascii_case(*text, "data-lang")) return true;
  }
  return false;
}

const IdSet& language_text_documents(LanguageIndex& index, const DocumentMap& docs) {
  if (!index.language_texts) {
    index.language_texts.emplace();
    for (const auto& [id, doc] : docs)
      if (has_language_text(doc)) index.language_texts->insert(id);
  }
  return *index.language_texts;
}

void index_language_sources(LanguageIndex& index, const Document* old, const Document* now) {
  if (index.language_texts) {
    if (old) index.language_texts->erase(old->id);
    if (now && has_language_text(*now)) index.language_texts->insert(now->id);
  }
  // The old state leaves before the new one enters: for an actor that keeps its owner, the other
  // order would erase the id just inserted.
  if (old && is_grant_setting(*old)) index.grant_settings.erase(old->id);
  if (old && old->kind == DocKind::actor) index_actor(index, *old, false);
  if (now && is_grant_setting(*now)) index.grant_settings.insert(now->id);
  if (now && now->kind == DocKind::actor) index_actor(index, *now, true);
}

void add_language_readers(const DocumentMap& docs, std::string_view id, LanguageReaders& readers) {
  const Document* doc = world_get(docs, id);
  if (!doc) return;
  if (is_grant_setting(*doc) && doc->data.is_object()) {
    auto grants = doc->data.find("grants");
    // Only the keys count, so a user is added whatever the grant's value is.
    if (grants != doc->data.end() && grants->is_object())
      for (const auto& [user, grant] : grants->items()) readers.users.insert(user);
  }
  if (doc->kind == DocKind::actor) add_owners(*doc, readers);
  const Document* parent = parent_of(docs, *doc);
  if (!parent) return;
  if (parent->kind == DocKind::actor) add_owners(*parent, readers);
  // An effect may sit on an item that an actor holds: effect, item, actor takes this second step
  // up, while other kinds stop at their parent.
  if (doc->kind != DocKind::effect) return;
  if (const Document* holder = parent_of(docs, *parent); holder && holder->kind == DocKind::actor) add_owners(*holder, readers);
}

}  // namespace kestu::server
