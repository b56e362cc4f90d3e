#pragma once
// What one reader may see of one document (its ViewContext), and the documents of some
// kinds as one reader receives them.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/world/language_index.hpp"  // has_language_text
#include "server/world/link_index.hpp"
#include "server/richtext/reader_languages.hpp"
#include "server/richtext/redact.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct LanguageSource;
struct LiveWorld;

// The running world's game-system language settings, or none.
const LanguageSource* world_languages(const LiveWorld& world);

ViewContext user_view_of_document(const DocumentMap& docs, const LinkIndex& index, const SessionUser& reader,
                                  const Document& doc, const ReaderLanguages& languages);

std::vector<std::string> revealed_blocks(const Document& doc, std::string_view user_id);
bool contains_all(const SecretBlocks& ids, const std::vector<std::string>& sorted);

std::vector<Document> visible_documents_for(const DocumentMap& docs, const LinkIndex& index,
                                            const SessionUser& reader, std::span<const DocKind> kinds,
                                            const LanguageSource* source);

}  // namespace kestu::server
