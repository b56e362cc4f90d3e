/*
 * Parses the language table from JSON text built into the program and answers lookups on it. The
 * records below tell the JSON reader how to fill LanguageTableDoc, which load_language_table turns
 * into a LanguageTable, splitting each script into glyphs. The lookups share one table, built on
 * first use, and return pointers or references into it, so callers own nothing.
 */
#include "server/richtext/languages.hpp"

#include <cstdio>
#include <cstdlib>

#include "html/tag_scanner.hpp"
#include "json/record.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

// The extern is needed: a const at namespace scope is otherwise private to its own source file.
extern const std::string_view languages_json_text;

namespace {

// The table as the JSON spells it: a script is one string here and a list of glyphs in
// LanguageTable.
struct LanguageTableDoc {
  std::vector<Language> languages;
  std::map<std::string, std::string> scripts;
  std::map<std::string, Sounds> sounds;
};

// Makes one glyph per Unicode scalar, so a letter followed by a combining mark counts as two.
std::vector<std::string> split_glyphs(std::string_view text) {
  std::vector<std::string> glyphs;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t start = offset;
    shared::next_scalar(text, offset);
    glyphs.emplace_back(text.substr(start, offset - start));
  }
  return glyphs;
}

}  // namespace
}  // namespace kestu::server

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::Language, "Language", required("id", &T::id), required("label", &T::label),
                  field("script", &T::script), field("sounds", &T::sounds), field("dialectOf", &T::dialect_of));
KESTU_JSON_RECORD(kestu::server::Sounds, "Sounds", required("onsets", &T::onsets), required("vowels", &T::vowels),
                  required("codas", &T::codas));
KESTU_JSON_RECORD(kestu::server::LanguageTableDoc, "LanguageTable", required("languages", &T::languages),
                  required("scripts", &T::scripts), required("sounds", &T::sounds));
}  // namespace kestu::json

namespace kestu::server {

std::expected<LanguageTable, std::string> load_language_table(std::string_view text) {
  auto doc = json::read_text<LanguageTableDoc>(text);
  if (!doc) return std::unexpected("languages.json: " + doc.error().text());
  LanguageTable table;
  table.languages = std::move(doc->languages);
  table.sounds = std::move(doc->sounds);
  for (const auto& [name, glyphs] : doc->scripts) table.scripts.emplace(name, split_glyphs(glyphs));
  return table;
}

const LanguageTable& language_table() {
  // A function-local static: the first caller builds it, concurrent callers wait for it.
  static const LanguageTable table = [] {
    auto loaded = load_language_table(languages_json_text);
    if (!loaded) {
      // The text is part of the program: failing here is a fault of the build itself.
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return table;
}

// Matches the id exactly, case included; find_language is the lenient lookup.
const Language* language_by_id(std::string_view id) {
  for (const auto& language : language_table().languages) {
    if (language.id == id) return &language;
  }
  return nullptr;
}

// Accepts an id or a label, ignoring surrounding white space and ASCII case. The first match in
// table order wins, and blank text finds nothing.
const Language* find_language(std::string_view text) {
  std::string_view trimmed = shared::trim_white_space(text);
  if (trimmed.empty()) return nullptr;
  for (const auto& language : language_table().languages) {
    if (html::equals_ignoring_ascii_case(language.id, trimmed) ||
        html::equals_ignoring_ascii_case(language.label, trimmed)) {
      return &language;
    }
  }
  return nullptr;
}

const std::vector<std::string>* script_glyphs(std::string_view name) {
  const auto& scripts = language_table().scripts;
  auto it = scripts.find(std::string(name));
  return it == scripts.end() ? nullptr : &it->second;
}

// Falls back to "plain" for an unknown id, a language without sounds, or a sounds name the table
// lacks. The table must hold "plain", or at() throws.
const Sounds& language_sounds(std::string_view id) {
  const auto& table = language_table();
  if (const Language* language = language_by_id(id); language && language->sounds) {
    if (auto it = table.sounds.find(*language->sounds); it != table.sounds.end()) return it->second;
  }
  return table.sounds.at("plain");
}

}  // namespace kestu::server
