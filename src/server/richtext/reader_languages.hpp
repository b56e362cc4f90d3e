#pragma once
// Which in-game languages one reader understands in the running world: everything for GMs
// and assistant GMs; otherwise "common", the world's language grants, the languages listed
// on the actors the reader owns, and everything when such an actor bears a comprehension
// effect.

#include <set>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct LanguageSource;
struct LiveWorld;

struct ReaderLanguages {
  bool all = false;
  std::set<std::string, std::less<>> known;  // when not all; always holds "common"

  bool operator==(const ReaderLanguages& other) const { return all == other.all && (all || known == other.known); }
};

// Walks every document of the world: for one reader computed once, such as a join.
ReaderLanguages reader_languages(const DocumentMap& docs, const LanguageSource* source, const SessionUser& reader);
// The same from the reader's own sources alone, as the running world indexes them: the grant
// settings, the actors the reader owns and what those hold.
ReaderLanguages reader_languages(const LiveWorld& world, const SessionUser& reader);
bool knows_language(const ReaderLanguages& languages, std::string_view id);
// Adds the ids of the languages a grant or an actor's list names.
void resolve_language_ids(const json::Value* value, std::set<std::string, std::less<>>& ids);
// "a.b.c" -> "/a/b/c".
std::string dotted_path_pointer(std::string_view path);

}  // namespace kestu::server
