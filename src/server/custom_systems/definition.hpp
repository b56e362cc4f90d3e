#pragma once
// The definition of a game system made in the Divide Zoravuz: the record the browser's
// editor sends (`Def`), how it is read and the rules it must keep before anything is built.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/packs/pack_writers.hpp"

namespace kestu::server {

struct Initiative {
  std::string order;  // "low" makes the lowest roll go first; anything else is "high"
};

struct Field {
  std::string key;   // the member of the document's `system` object
  std::string kind;  // "resource", "checkbox", "number"; anything else holds text
};

struct Type {
  std::string label;
  std::vector<Field> fields;
};

struct RulesetDef {
  std::string id;
  std::string label;
  std::string hint;
  std::map<std::string, json::Value> settings;
  std::vector<std::string> packs;  // pack names of this definition; none: every pack
};

using PackDef = BuiltPackDef;

struct Def {
  std::string id;
  std::string title;  // kept untrimmed
  std::string version;
  std::string author;
  std::string description;
  std::optional<Initiative> initiative;
  std::optional<std::string> languages;  // the key of the field listing an actor's languages
  std::map<std::string, Type> actor_types;  // "actorTypes", by key bytes
  std::map<std::string, Type> item_types;   // "itemTypes"
  std::vector<RulesetDef> rulesets;
  std::vector<PackDef> packs;
};

// Reads and checks a definition; the first refusal (400) is the one message text.
ApiResult<Def> parse_system_definition(const json::Value& definition);

// 2 to 40 of a-z, 0-9 and '-', starting with a letter: a system id is always one plain
// folder name.
bool is_valid_system_id(std::string_view id);
// 1 to 64 ASCII letters, digits and underscores, not starting with a digit.
bool is_valid_key(std::string_view key);

}  // namespace kestu::server
