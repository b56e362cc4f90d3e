/*
 * Turns the JSON of a game system into a `Def`, or refuses it with one text. The Record
 * descriptions tell json::read which members each struct has, and parse_system_definition then
 * checks the filled `Def` in a fixed order, stopping at the first failure. A definition of the
 * wrong shape is therefore refused before its id is looked at, and the id before title, types and
 * packs. Nothing is kept between calls.
 */
#include "server/custom_systems/definition.hpp"

#include <fmt/format.h>

#include "json/record.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

// How a definition is read: members by name or as an array in this order, unknown members
// skipped, null only where a member may be none.

template <>
struct kestu::json::Record<kestu::server::Initiative> {
  using T = kestu::server::Initiative;
  static constexpr std::string_view name = "Initiative";
  static constexpr auto fields = std::make_tuple(json::field("order", &T::order));
};

template <>
struct kestu::json::Record<kestu::server::Field> {
  using T = kestu::server::Field;
  static constexpr std::string_view name = "Field";
  static constexpr auto fields = std::make_tuple(json::required("key", &T::key), json::required("kind", &T::kind));
};

template <>
struct kestu::json::Record<kestu::server::Type> {
  using T = kestu::server::Type;
  static constexpr std::string_view name = "Type";
  static constexpr auto fields = std::make_tuple(json::required("label", &T::label), json::field("fields", &T::fields));
};

template <>
struct kestu::json::Record<kestu::server::RulesetDef> {
  using T = kestu::server::RulesetDef;
  static constexpr std::string_view name = "RulesetDef";
  // `required` members must be present, while `field` members keep their default when left out, so
  // the array ["r","R"] is a whole ruleset. The tuple's order is the array form's order: moving an
  // entry changes what existing arrays mean.
  static constexpr auto fields =
      std::make_tuple(json::required("id", &T::id), json::required("label", &T::label), json::field("hint", &T::hint),
                      json::field("settings", &T::settings), json::field("packs", &T::packs));
};

template <>
struct kestu::json::Record<kestu::server::BuiltPackDef> {
  using T = kestu::server::BuiltPackDef;
  // This name reaches the user in the reader's messages ("expected struct PackDef with 4
  // elements"), so it stays "PackDef" although the C++ type is BuiltPackDef.
  static constexpr std::string_view name = "PackDef";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::required("label", &T::label),
                                                 json::field("kind", &T::kind), json::field("docs", &T::docs));
};

template <>
struct kestu::json::Record<kestu::server::Def> {
  using T = kestu::server::Def;
  static constexpr std::string_view name = "Def";
  // actorTypes is not `required` here, so a definition without it passes the reader and gets the
  // clearer no_actor_type text from parse_system_definition.
  static constexpr auto fields = std::make_tuple(
      json::required("id", &T::id), json::required("title", &T::title), json::field("version", &T::version),
      json::field("author", &T::author), json::field("description", &T::description),
      json::field("initiative", &T::initiative), json::field("languages", &T::languages),
      json::field("actorTypes", &T::actor_types), json::field("itemTypes", &T::item_types),
      json::field("rulesets", &T::rulesets), json::field("packs", &T::packs));
};

namespace kestu::server {

namespace {

// The refusals, in the order they are checked.
constexpr std::string_view not_a_definition = "not a Divide Zoravuz system: {}";
// The patterns go through fmt::runtime, so the compiler does not match placeholders with
// arguments; a pattern with more `{}` than its call has arguments throws when that refusal is
// built.
constexpr std::string_view bad_system_id =
    "\"{}\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter";
constexpr std::string_view no_name = "the system needs a name";
constexpr std::string_view no_actor_type = "the system needs at least one actor type";
// Takes the key, then "actor" or "item"; the fixed "an" fits both words.
constexpr std::string_view bad_type_key = "\"{}\" can't be an {} type's key";
constexpr std::string_view bad_field_key = "{}: \"{}\" can't be a field's key";
constexpr std::string_view repeated_field_key = "{}: two fields have the key \"{}\"";
constexpr std::string_view bad_pack_name = "\"{}\" can't be a pack's name: use lower-case letters, digits and dashes";
constexpr std::string_view repeated_pack_name = "two packs are named \"{}\"";

// Plain byte ranges do not depend on the locale, and they reject each byte of a non-ASCII UTF-8
// character.
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_lower_letter(c) || (c >= 'A' && c <= 'Z'); }

// Looser than a system id: one character is enough and the first may be a digit or a dash, so "-"
// and "1x" pass.
bool is_valid_pack_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!is_lower_letter(c) && !is_digit(c) && c != '-') return false;
  return true;
}

// Every refusal of a definition is answered 400.
std::unexpected<ApiError> refused(std::string_view text) { return std::unexpected(api_error(400, text)); }

// Goes through the map in key order, so of two bad keys "1a" and "2b" the first is reported. A map
// holds a key once, which leaves only the fields to check for repeats.
ApiResult<void> check_types(const std::map<std::string, Type>& types, std::string_view word) {
  for (const auto& [key, type] : types) {
    if (!is_valid_key(key)) return refused(fmt::format(fmt::runtime(bad_type_key), key, word));
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
      const std::string& field_key = type.fields[i].key;
      if (!is_valid_key(field_key)) return refused(fmt::format(fmt::runtime(bad_field_key), type.label, field_key));
      // Looks back only within this type, so two types may share a field key. The comparison is
      // exact: with "hp", "HP", "hp" it refuses at i = 2, matching earlier = 0.
      for (std::size_t earlier = 0; earlier < i; ++earlier)
        if (type.fields[earlier].key == field_key)
          return refused(fmt::format(fmt::runtime(repeated_field_key), type.label, field_key));
    }
  }
  return {};
}

}  // namespace

bool is_valid_system_id(std::string_view id) {
  // The size test comes first because front() on an empty view is undefined.
  if (id.size() < 2 || id.size() > 40 || !is_lower_letter(id.front())) return false;
  for (char c : id.substr(1))
    if (!is_lower_letter(c) && !is_digit(c) && c != '-') return false;
  return true;
}

bool is_valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  if (!is_letter(key.front()) && key.front() != '_') return false;
  for (char c : key.substr(1))
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  return true;
}

ApiResult<Def> parse_system_definition(const json::Value& definition) {
  auto read = json::read<Def>(definition);
  if (!read) return refused(fmt::format(fmt::runtime(not_a_definition), read.error().text()));
  Def def = std::move(*read);
  if (!is_valid_system_id(def.id)) return refused(fmt::format(fmt::runtime(bad_system_id), def.id));
  // Trimming serves only this test; def.title keeps its spaces.
  if (shared::trim_white_space(def.title).empty()) return refused(no_name);
  if (def.actor_types.empty()) return refused(no_actor_type);
  // TRY returns the refusal at once, so a bad actor type hides a bad item type.
  TRY(check_types(def.actor_types, "actor"));
  TRY(check_types(def.item_types, "item"));
  for (std::size_t i = 0; i < def.packs.size(); ++i) {
    const std::string& name = def.packs[i].name;
    if (!is_valid_pack_name(name)) return refused(fmt::format(fmt::runtime(bad_pack_name), name));
    for (std::size_t earlier = 0; earlier < i; ++earlier)
      if (def.packs[earlier].name == name) return refused(fmt::format(fmt::runtime(repeated_pack_name), name));
  }
  return def;
}

}  // namespace kestu::server
