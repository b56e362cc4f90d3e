#pragma once
// The built-in table of in-game languages (languages.json, compiled into the program): which
// languages exist, their labels, the script and sound set their made-up words use, and which
// are dialects of another. Built once on first use, then read by every thread without a lock.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::server {

struct Language {
  std::string id;
  std::string label;
  std::optional<std::string> script;      // none: Latin letters
  std::optional<std::string> sounds;      // none: the set "plain"
  std::optional<std::string> dialect_of;  // a reader of the parent understands this one
};

struct Sounds {
  std::vector<std::string> onsets;
  std::vector<std::string> vowels;
  std::vector<std::string> codas;  // "" is a syllable without an ending
};

struct LanguageTable {
  std::vector<Language> languages;                            // lookups take the first match
  std::map<std::string, std::vector<std::string>> scripts;    // name -> 26 glyphs, a to z
  std::map<std::string, Sounds> sounds;
};

const LanguageTable& language_table();
// Reads a table document; failures start with "languages.json".
std::expected<LanguageTable, std::string> load_language_table(std::string_view text);

// Exact id, case counts.
const Language* language_by_id(std::string_view id);
// What users type: trimmed, then id or label ignoring ASCII case, in table order.
const Language* find_language(std::string_view text);
const std::vector<std::string>* script_glyphs(std::string_view name);
// The language's own set when it names one that exists, else "plain".
const Sounds& language_sounds(std::string_view id);

}  // namespace kestu::server
