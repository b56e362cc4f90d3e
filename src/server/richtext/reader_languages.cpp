/*
 * Collects the languages a reader understands, starting from "common" and adding grants and then
 * the lists on owned actors. Any source that grants everything ends the search at once. The two
 * public reader_languages functions follow the same steps, one by scanning all documents and the
 * other through the live world's index, so a change to the rules in one belongs in the other as
 * well. Language names are turned into table ids before they are stored, and knows_language relies
 * on that.
 */
#include "server/richtext/reader_languages.hpp"

#include <optional>
#include <unordered_set>

#include "html/tag_scanner.hpp"
#include "server/richtext/languages.hpp"
#include "server/richtext/view.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"
#include "server/world/live_world.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

inline constexpr std::string_view grant_everything = "*";

// The value at `pointer`, or null. A pointer that leads nowhere is the common case and is
// answered without an exception; only a damaged one throws inside.
const json::Value* at_pointer(const json::Value& data, const std::optional<json::Value::json_pointer>& pointer) {
  if (!pointer) return nullptr;
  try {
    return data.contains(*pointer) ? &data.at(*pointer) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<json::Value::json_pointer> parsed_pointer(std::string_view dotted_path) {
  try {
    return json::Value::json_pointer(dotted_path_pointer(dotted_path));
  } catch (const std::exception&) {
    return std::nullopt;  // a malformed pointer leads nowhere
  }
}

// The star must be the whole string or a whole element of the list; a star inside a longer string
// does not count.
bool grants_everything(const json::Value& grant) {
  if (grant.is_string()) return grant.get_ref<const std::string&>() == grant_everything;
  if (!grant.is_array()) return false;
  for (const auto& element : grant) {
    if (element.is_string() && element.get_ref<const std::string&>() == grant_everything) return true;
  }
  return false;
}

// A setting of type "languages": adds what it grants the reader; true when that is everything.
bool take_grant(const Document& doc, const SessionUser& reader, ReaderLanguages& result) {
  if (doc.kind != DocKind::setting || doc.type != "languages" || !doc.data.is_object()) return false;
  auto grants = doc.data.find("grants");
  if (grants == doc.data.end() || !grants->is_object()) return false;
  auto grant = grants->find(reader.id);
  if (grant == grants->end()) return false;
  if (grants_everything(*grant)) return true;
  // The grant is keyed by the reader's id, and unknown language names in it are dropped.
  resolve_language_ids(&*grant, result.known);
  return false;
}

// Where an actor lists its languages.
struct ActorLanguagePointers {
  std::optional<json::Value::json_pointer> path;
  std::optional<json::Value::json_pointer> custom;

  // Parsed once for all actors, so a malformed path costs one exception and not one for each
  // actor.
  explicit ActorLanguagePointers(const LanguageSource& source) : path(parsed_pointer(source.path)) {
    if (source.custom) custom = parsed_pointer(*source.custom);
  }
};

void take_actor_languages(const Document& actor, const ActorLanguagePointers& pointers, ReaderLanguages& result) {
  // A path that leads nowhere gives null, which adds nothing.
  resolve_language_ids(at_pointer(actor.data, pointers.path), result.known);
  resolve_language_ids(at_pointer(actor.data, pointers.custom), result.known);
}

// An active effect named as one of the source's comprehension effects.
bool comprehends(const Document& doc, const LanguageSource& source) {
  if (doc.kind != DocKind::effect || !doc.data.is_object()) return false;
  auto disabled = doc.data.find("disabled");
  // A missing "disabled", or one that is not a boolean, leaves the effect active.
  if (disabled != doc.data.end() && disabled->is_boolean() && disabled->get<bool>()) return false;
  auto name = doc.data.find("name");
  if (name == doc.data.end() || !name->is_string()) return false;
  std::string_view trimmed = shared::trim_white_space(name->get_ref<const std::string&>());
  for (const auto& wanted : source.comprehend)
    if (html::equals_ignoring_ascii_case(trimmed, wanted)) return true;
  return false;
}

// The known set stays empty here: knows_language and the comparison of two results both look at
// the all flag first.
const ReaderLanguages everything{true, {}};

ReaderLanguages only_common() {
  ReaderLanguages result;
  result.known.insert("common");
  return result;
}

}  // namespace

// An empty path gives "/", which names a member with an empty key, not the whole document.
std::string dotted_path_pointer(std::string_view path) {
  std::string pointer = "/";
  for (char c : path) pointer += c == '.' ? '/' : c;
  return pointer;
}

// A string is split at line breaks, commas and semicolons, while an array element is looked up
// whole. So "Elvish, Orcish" names two languages as a string but is one lookup as an element.
// Other value types add nothing.
void resolve_language_ids(const json::Value* value, std::set<std::string, std::less<>>& ids) {
  if (!value) return;
  auto add = [&](std::string_view name) {
    if (const Language* language = find_language(name)) ids.insert(language->id);
  };
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    std::size_t start = 0;
    // Running one step past the end adds the last piece, which has no separator after it.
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
  // Looks up one parent only, and only in this direction: knowing a dialect does not give its
  // parent.
  return language && language->dialect_of && languages.known.contains(*language->dialect_of);
}

ReaderLanguages reader_languages(const DocumentMap& docs, const LanguageSource* source, const SessionUser& reader) {
  if (is_gm_level(reader)) return everything;
  ReaderLanguages result = only_common();
  // Grants come before actors, so a star in one saves the costlier ownership checks.
  for (const auto& [id, doc] : docs)
    if (take_grant(doc, reader, result)) return everything;
  if (!source) return result;

  // Holds views of the map's own keys, which stay valid because the map is not changed here.
  std::unordered_set<std::string_view> owned;
  const ActorLanguagePointers pointers(*source);
  for (const auto& [id, doc] : docs) {
    if (doc.kind != DocKind::actor || access_level(docs, reader, doc) != AccessLevel::owner) continue;
    owned.insert(id);
    take_actor_languages(doc, pointers, result);
  }
  if (source->comprehend.empty() || owned.empty()) return result;
  // A separate pass, since the map may list an effect before the actor that bears it; the owned
  // set has to be complete first.
  for (const auto& [id, doc] : docs) {
    if (!doc.parent || !comprehends(doc, *source)) continue;
    if (owned.contains(*doc.parent)) return everything;
    auto holder = docs.find(*doc.parent);
    // The effect may also sit on something the actor holds, one level down and no deeper.
    if (holder != docs.end() && holder->second.parent && owned.contains(*holder->second.parent)) return everything;
  }
  return result;
}

ReaderLanguages reader_languages(const LiveWorld& world, const SessionUser& reader) {
  if (is_gm_level(reader)) return everything;
  ReaderLanguages result = only_common();
  const LanguageIndex& index = world.language_index;
  // An indexed id without a document is skipped, here and for the actors below.
  for (const std::string& id : index.grant_settings)
    if (const Document* doc = find_doc(world, id); doc && take_grant(*doc, reader, result)) return everything;
  const LanguageSource* source = world_languages(world);
  if (!source) return result;

  // The actors the reader owns by name and those everyone owns; an actor in both is looked at twice.
  static const IdSet none;
  auto owned = index.actors_owned_by.find(reader.id);
  const IdSet& own = owned == index.actors_owned_by.end() ? none : owned->second;
  const ActorLanguagePointers pointers(*source);
  // An actor in both sets does no harm, since the known languages are a set.
  for (const IdSet* actors : {&own, &index.actors_owned_by_everyone})
    for (const std::string& id : *actors)
      if (const Document* actor = find_doc(world, id)) take_actor_languages(*actor, pointers, result);
  if (source->comprehend.empty()) return result;
  // An effect counts on an owned actor and on what such an actor holds.
  for (const IdSet* actors : {&own, &index.actors_owned_by_everyone}) {
    for (const std::string& id : *actors) {
      // The children include effects borne directly as well as other held documents; comprehends
      // checks the kind, so both can go through the same call.
      for (const Document* held : children_of(world, id)) {
        if (comprehends(*held, *source)) return everything;
        for (const Document* effect : children_of(world, held->id))
          if (comprehends(*effect, *source)) return everything;
      }
    }
  }
  return result;
}

}  // namespace kestu::server
