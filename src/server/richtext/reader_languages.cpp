#include "server/richtext/reader_languages.hpp"

#include <unordered_set>

#include "html/tag_scanner.hpp"
#include "server/richtext/languages.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

inline constexpr std::string_view grant_everything = "*";

const json::Value* at_pointer(const json::Value& data, const std::string& pointer) {
  try {
    const json::Value& found = data.at(json::Value::json_pointer(pointer));
    return &found;
  } catch (const std::exception&) {
    return nullptr;  // a malformed pointer or one that leads nowhere
  }
}

bool grants_everything(const json::Value& grant) {
  if (grant.is_string()) return grant.get_ref<const std::string&>() == grant_everything;
  if (!grant.is_array()) return false;
  for (const auto& element : grant) {
    if (element.is_string() && element.get_ref<const std::string&>() == grant_everything) return true;
  }
  return false;
}

}  // namespace

std::string dotted_path_pointer(std::string_view path) {
  std::string pointer = "/";
  for (char c : path) pointer += c == '.' ? '/' : c;
  return pointer;
}

void resolve_language_ids(const json::Value* value, std::set<std::string, std::less<>>& ids) {
  if (!value) return;
  auto add = [&](std::string_view name) {
    if (const Language* language = find_language(name)) ids.insert(language->id);
  };
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\n' || text[i] == ',' || text[i] == ';') {
        add(text.substr(start, i - start));
        start = i + 1;
      }
    }
  } else if (value->is_array()) {
    for (const auto& element : *value) {
      if (element.is_string()) add(element.get_ref<const std::string&>());
    }
  }
}

bool knows_language(const ReaderLanguages& languages, std::string_view id) {
  if (languages.all || id == "common" || languages.known.contains(id)) return true;
  const Language* language = language_by_id(id);
  return language && language->dialect_of && languages.known.contains(*language->dialect_of);
}

ReaderLanguages reader_languages(const DocumentMap& docs, const LanguageSource* source, const SessionUser& reader) {
  if (is_gm_level(reader)) return ReaderLanguages{true, {}};
  ReaderLanguages result;
  result.known.insert("common");
  for (const auto& [id, doc] : docs) {
    if (doc.kind != DocKind::setting || doc.type != "languages" || !doc.data.is_object()) continue;
    auto grants = doc.data.find("grants");
    if (grants == doc.data.end() || !grants->is_object()) continue;
    auto grant = grants->find(reader.id);
    if (grant == grants->end()) continue;
    if (grants_everything(*grant)) return ReaderLanguages{true, {}};
    resolve_language_ids(&*grant, result.known);
  }
  if (!source) return result;

  std::unordered_set<std::string_view> owned;
  std::string path = dotted_path_pointer(source->path);
  std::optional<std::string> custom;
  if (source->custom) custom = dotted_path_pointer(*source->custom);
  for (const auto& [id, doc] : docs) {
    if (doc.kind != DocKind::actor || access_level(docs, reader, doc) != AccessLevel::owner) continue;
    owned.insert(id);
    resolve_language_ids(at_pointer(doc.data, path), result.known);
    if (custom) resolve_language_ids(at_pointer(doc.data, *custom), result.known);
  }
  if (source->comprehend.empty() || owned.empty()) return result;
  for (const auto& [id, doc] : docs) {
    if (doc.kind != DocKind::effect || !doc.data.is_object() || !doc.parent) continue;
    auto disabled = doc.data.find("disabled");
    if (disabled != doc.data.end() && disabled->is_boolean() && disabled->get<bool>()) continue;
    auto name = doc.data.find("name");
    if (name == doc.data.end() || !name->is_string()) continue;
    std::string_view trimmed = shared::trim_white_space(name->get_ref<const std::string&>());
    bool comprehends = false;
    for (const auto& wanted : source->comprehend) comprehends = comprehends || html::equals_ignoring_ascii_case(trimmed, wanted);
    if (!comprehends) continue;
    if (owned.contains(*doc.parent)) return ReaderLanguages{true, {}};
    auto holder = docs.find(*doc.parent);
    if (holder != docs.end() && holder->second.parent && owned.contains(*holder->second.parent)) {
      return ReaderLanguages{true, {}};
    }
  }
  return result;
}

}  // namespace kestu::server
