#pragma once
// What readers' languages come from, kept where a batch changes it: the settings that grant
// languages and the actors each user owns. With it one reader's languages are worked out from
// that reader's own sources, and a batch tells which readers its documents are sources of, so
// that nobody's languages need a walk over the whole world.

#include <optional>
#include <string_view>

#include "server/world/document.hpp"
#include "server/world/link_index.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct LanguageIndex {
  SortedIds grant_settings;           // settings of type "languages"
  TextMap<IdSet> actors_owned_by;     // user id -> the actors whose ownership makes the user owner
  IdSet actors_owned_by_everyone;     // actors whose default level is owner
  // The documents whose view turns on the reader's languages (has_language_text): found among
  // every document the first time some reader's languages change, kept current from then on.
  std::optional<IdSet> language_texts;
};

// The chat message's language when it is one that can be foreign (a non-empty text other
// than "common").
std::optional<std::string_view> chat_language(const json::Value& data);
// Whether the document's view depends on the reader's languages.
bool has_language_text(const Document& doc);

// The index's language_texts, found first when it has none.
const IdSet& language_text_documents(LanguageIndex& index, const DocumentMap& docs);

// Takes `old` (as the world held it, or null) out of the index and puts `now` (or null) in.
void index_language_sources(LanguageIndex& index, const Document* old, const Document* now);

// Every document handed to index_language_sources once.
template <class Documents>
LanguageIndex build_language_index(const Documents& documents) {
  LanguageIndex index;
  for (const auto& [id, doc] : documents) index_language_sources(index, nullptr, &doc);
  return index;
}

// The readers whose languages a batch may have changed.
struct LanguageReaders {
  bool everyone = false;
  IdSet users;

  bool includes(std::string_view user_id) const { return everyone || users.contains(user_id); }
};

// Adds the readers whose languages the document `id` is a source of, as `docs` hold it (nothing
// when they hold no such document): the users a setting of type "languages" names in its grants,
// the owners of an actor, and the owners of the actor a document hangs from, directly or, for an
// effect, through one document between (an effect on a carried item). Called with the world as a
// batch found it and as it left it, for every document it touched, it names every reader whose
// languages the batch can have changed.
void add_language_readers(const DocumentMap& docs, std::string_view id, LanguageReaders& readers);

}  // namespace kestu::server
