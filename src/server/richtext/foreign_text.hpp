#pragma once
// Text in in-game languages: elements whose opening tag carries data-lang, and chat messages
// with a `language`. A reader who does not know the language gets the passage as made-up
// words in a "lang foreign" element; the stored text never changes.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/world/language_index.hpp"  // chat_language

namespace kestu::server {

// FNV-1a 64 of the document's id and one zero byte: the seed of all its made-up words.
std::uint64_t document_seed(std::string_view document_id);

// Adds the data-lang language of every opening tag of the text.
void collect_marked_languages(std::string_view html, std::set<std::string, std::less<>>& languages);

// Rewrites every element in one of the `foreign` languages (sorted by bytes). Nothing when
// the text is unchanged.
std::optional<std::string> render_foreign_text(std::string_view html, std::span<const std::string> foreign,
                                               std::uint64_t seed);

// The content of one foreign element as paragraphs of made-up words.
std::string replace_foreign_text(std::string_view content, std::string_view language_id, std::uint64_t seed);

// A chat message in a foreign language: made-up `content` and `foreign` true. Answers whether
// it changed the data.
bool rewrite_foreign_chat(json::Value& data, std::span<const std::string> foreign, std::uint64_t seed);

std::string unescape_html(std::string_view text);

// Whether a tag name starts a new paragraph when markup is flattened to paragraphs.
bool is_paragraph_break(std::string_view lower_name);

}  // namespace kestu::server
