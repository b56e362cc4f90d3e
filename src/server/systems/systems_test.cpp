/*
 * Tests for reading game system manifests and schema files, compiling type schemas, checking
 * document data against them and loading whole folders into a registry. The early tests feed JSON
 * text straight to the readers. The middle ones build a system in memory through system_from and
 * run documents through check_document. The registry tests write folders to a scratch directory or
 * read the shipped ones, then look at what loaded, what was skipped and what was logged. Refusal
 * texts are compared closely, so rewording a message in the readers or the checker means changing
 * the tables here.
 */
#include "server/systems/systems.hpp"
#include "server/world/document.hpp"
#include "testing/fixtures.hpp"
#include "testing/captured_log.hpp"
#include "testing/files.hpp"

#include <fstream>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using TempFolder = test_support::ScratchFolder;

using test_support::write_file;

// A system folder with a manifest and a schema file at the default place.
void write_system(const fs::path& folder, std::string_view manifest, std::string_view schema) {
  write_file(folder / "system.json", manifest);
  // An empty schema argument writes no schema file at all, which is how the tests below make a
  // folder whose schema is missing or lies at another path.
  if (!schema.empty()) write_file(folder / "dist/schema.json", schema);
}

bool has_position_suffix(const std::string& text) {
  return std::regex_search(text, std::regex(" at line [0-9]+ column [0-9]+$"));
}

// ---------------------------------------------------------------------------------------
// Manifest reader

TEST(Manifest, IdAndTitleAloneGiveTheDefaults) {
  auto manifest = read_manifest(R"({"id":"x","title":"X"})");
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on a result that holds a value. The other tests rely on this too.
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->id, "x");
  EXPECT_EQ(manifest->title, "X");
  // The paths are filled in by the reader when the manifest leaves them out. The schema default
  // has to agree with the place write_system writes to.
  EXPECT_EQ(manifest->module, "dist/index.js");
  EXPECT_EQ(manifest->schema, "dist/schema.json");
  EXPECT_EQ(manifest->version, "");
  EXPECT_EQ(manifest->description, "");
  EXPECT_EQ(manifest->license, "");
  EXPECT_EQ(manifest->author, "");
  EXPECT_TRUE(manifest->dependencies.empty());
  EXPECT_TRUE(manifest->rulesets.empty());
  EXPECT_TRUE(manifest->takeable.empty());
  EXPECT_EQ(manifest->inventory.quantity, "quantity");
  EXPECT_TRUE(manifest->inventory.items.empty());
  // These members have no default value to fall back on, so their absence stays visible to callers
  // as an empty optional.
  EXPECT_FALSE(manifest->inventory.currency);
  EXPECT_FALSE(manifest->style);
  EXPECT_FALSE(manifest->theme);
  EXPECT_FALSE(manifest->initiative_order);
  EXPECT_FALSE(manifest->languages);
  EXPECT_FALSE(manifest->custom);
  EXPECT_FALSE(manifest->runtime);
}

// Each refusal is checked in two halves: the start of the message against the table, and the
// position at its end by shape only. The exact line and column are not pinned, so a row can be
// reformatted without counting characters.
TEST(Manifest, RefusalsCarryTheReaderMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // The rows cover required members left out, null for a string, repeated members, text after the
  // document and arrays too short for their struct. Several repeat the same mistake inside
  // rulesets, currency, price and dependencies, to show that nested structs are read as strictly
  // as the top level.
  const Case cases[] = {
      {R"({"title":"X"})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `title`"},
      {R"({"id":"x","title":null})", "invalid type: unit value, expected a string"},
      {R"({"id":"x","title":"X","title":"Y"})", "duplicate field `title`"},
      {R"({"id":"x","title":"X"} {"id":"y"})", "trailing characters"},
      {R"(["x"])", "invalid length 1, expected struct Manifest with 18 elements"},
      {R"({"id":"x","title":"X","rulesets":[{"id":"a"}]})", "missing field `label`"},
      {R"({"id":"x","title":"X","rulesets":[{"id":"a","label":"A","label":"B"}]})", "duplicate field `label`"},
      {R"({"id":"x","title":"X","inventory":{"currency":{"path":"c","denominations":[{"id":"gp"}]}}})",
       "missing field `value`"},
      {R"({"id":"x","title":"X","inventory":{"price":["system.price"]}})",
       "invalid length 1, expected struct Price with 2 elements"},
      {R"({"id":"x","title":"X","dependencies":[{"version":"1"}]})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_THAT(manifest.error().message, StartsWith(std::string(c.message_start))) << c.text;
    EXPECT_TRUE(has_position_suffix(manifest.error().message)) << manifest.error().message;
  }
}

TEST(Manifest, NullIsAbsentOnlyWhereOptional) {
  for (std::string_view member : {"style", "theme", "initiativeOrder", "languages"}) {
    // In the format string a doubled brace stands for one brace and the single pair takes the
    // member name, so "style" gives {"id":"x","title":"X","style":null}.
    auto manifest = read_manifest(fmt::format(R"({{"id":"x","title":"X","{}":null}})", member));
    EXPECT_TRUE(manifest) << member << ": " << manifest.error().message;
  }
  // These members fall back to a default when left out, but null is not the same as leaving them
  // out: it is read as a value of the wrong type and refused.
  for (std::string_view member : {"version", "module", "inventory", "dependencies", "rulesets", "takeable", "custom",
                                   "runtime"}) {
    auto manifest = read_manifest(fmt::format(R"({{"id":"x","title":"X","{}":null}})", member));
    ASSERT_FALSE(manifest) << member;
    // Only the common start is compared, because what the reader says it expected differs with the
    // type of each member.
    EXPECT_THAT(manifest.error().message, StartsWith("invalid type: unit value")) << manifest.error().message;
  }
}

TEST(Manifest, ArrayFormAndUnknownMembers) {
  // An array fills the members in their declared order, here id, title and version. The rest take
  // their defaults, so three values are enough, while the one-value array in the refusal table
  // fails for want of a title.
  auto manifest = read_manifest(R"(["x","X","1.0"])");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->id, "x");
  EXPECT_EQ(manifest->version, "1.0");
  EXPECT_EQ(manifest->schema, "dist/schema.json");

  // An unknown member is skipped together with everything nested in it. "custom" is a known member
  // and is taken from the text here, although the registry later sets its own value by root.
  auto with_unknown = read_manifest(R"({"id":"","title":"X","whatever":{"deep":[1,2]},"custom":true})");
  ASSERT_TRUE(with_unknown) << with_unknown.error().message;
  EXPECT_EQ(with_unknown->id, "");
  EXPECT_TRUE(with_unknown->custom);
}

TEST(Manifest, RulesSections) {
  // One manifest carries many rules at once: nested defaults, null for optional members, repeated
  // keys in free-form settings and two rulesets with the same id.
  auto manifest = read_manifest(R"({"id":"x","title":"X",
    "inventory":{"items":["weapon"],"currency":{"path":"system.currency","denominations":[
      {"id":"gp","label":"Gold","value":100},{"id":"cp","value":1,"change":false}]},
      "price":{"value":"system.price.value","denomination":"system.price.denomination"},
      "container":null,"categories":[{"id":"gear","path":null}]},
    "languages":{"path":"system.languages","custom":null},
    "rulesets":[{"id":"a","label":"A","settings":{"k":1,"k":2,"b":true}},{"id":"a","label":"Second"}]})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  const auto& inventory = manifest->inventory;
  // The inventory object is present but names no quantity, so the default is applied member by
  // member and not just when the whole object is missing.
  EXPECT_EQ(inventory.quantity, "quantity");
  ASSERT_TRUE(inventory.currency);
  ASSERT_EQ(inventory.currency->denominations.size(), 2u);
  const auto& gold = inventory.currency->denominations[0];
  EXPECT_TRUE(json::equal(json::Value(gold.value), json::Value(100.0)));
  // A denomination takes part in change unless it says otherwise: "gp" leaves the member out and
  // reads as true, "cp" sets it to false.
  EXPECT_TRUE(gold.change);
  EXPECT_EQ(inventory.currency->denominations[1].label, "");
  EXPECT_FALSE(inventory.currency->denominations[1].change);
  // Null in container, in a category's path and in the custom languages reads the same as leaving
  // the member out.
  EXPECT_FALSE(inventory.container);
  ASSERT_EQ(inventory.categories.size(), 1u);
  EXPECT_FALSE(inventory.categories[0].path);
  ASSERT_TRUE(manifest->languages);
  EXPECT_FALSE(manifest->languages->custom);
  const auto& ruleset = manifest->rulesets[0];
  EXPECT_EQ(ruleset.hint, "");
  // Settings are a free-form map, so a repeated key is not refused as a repeated struct member
  // would be. The later value wins: "k" is given as 1 and then 2, which leaves two entries, k = 2
  // and b = true.
  ASSERT_EQ(ruleset.settings.size(), 2u);
  EXPECT_TRUE(json::equal(ruleset.settings.at("k"), json::Value(2)));
  // Both rulesets have the id "a", and the lookup returns the first. The addresses are compared,
  // so this also shows that the result points into the manifest itself and is good only as long as
  // the manifest's rulesets stay in place.
  EXPECT_EQ(find_ruleset(*manifest, "a"), &manifest->rulesets[0]);
  EXPECT_EQ(find_ruleset(*manifest, "b"), nullptr);

  auto empty_inventory = read_manifest(R"({"id":"x","title":"X","inventory":{}})");
  ASSERT_TRUE(empty_inventory);
  EXPECT_EQ(empty_inventory->inventory.quantity, "quantity");

  // Nested structs take the array form as well: the first value is the path and the second the
  // list of denominations, which may be empty.
  auto currency_as_array = read_manifest(R"({"id":"x","title":"X","inventory":{"currency":["c",[]]}})");
  ASSERT_TRUE(currency_as_array) << currency_as_array.error().message;
  EXPECT_TRUE(currency_as_array->inventory.currency->denominations.empty());
}

// ---------------------------------------------------------------------------------------
// Schema file reader

TEST(SchemaFileReader, AcceptedForms) {
  auto empty = read_schema_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->any_type);
  EXPECT_TRUE(empty->actor.empty());

  // Type names are map keys, so a repeated one is accepted and the later entry replaces the
  // earlier whole. An unknown top-level member such as "id" is ignored.
  auto repeated = read_schema_file(
      R"({"id":"ignored","actor":{"hero":{"label":"First","schema":true},"hero":{"label":"Second","schema":false}}})");
  ASSERT_TRUE(repeated) << repeated.error().message;
  ASSERT_EQ(repeated->actor.size(), 1u);
  EXPECT_EQ(repeated->actor.at("hero").label, "Second");

  // As an array the file is anyType and then the actor map, with the item map left to its default.
  // A type entry in array form is its label followed by its schema.
  auto as_arrays = read_schema_file(R"([true,{"hero":["Hero",{"type":"object"}]}])");
  ASSERT_TRUE(as_arrays) << as_arrays.error().message;
  EXPECT_TRUE(as_arrays->any_type);
  EXPECT_EQ(as_arrays->actor.at("hero").label, "Hero");
}

TEST(SchemaFileReader, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // A repeated "item" section is refused because it is a struct member, unlike a repeated type
  // name inside a section. A type entry needs both label and schema in either form.
  const Case cases[] = {
      {R"({"actor":null})", "invalid type: unit value"},
      {R"({"anyType":null})", "invalid type: unit value"},
      {R"({"item":{},"item":{}})", "duplicate field `item`"},
      {R"({"actor":{"hero":{"label":"Hero"}}})", "missing field `schema`"},
      {R"({"actor":{"hero":{"schema":{}}}})", "missing field `label`"},
      {R"({"actor":{"hero":["Hero"]}})", "invalid length 1, expected struct TypeEntry with 2 elements"},
      {R"({} [])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto schema_file = read_schema_file(c.text);
    ASSERT_FALSE(schema_file) << c.text;
    EXPECT_THAT(schema_file.error().message, StartsWith(std::string(c.message_start))) << c.text;
    EXPECT_TRUE(has_position_suffix(schema_file.error().message)) << schema_file.error().message;
  }
}

// ---------------------------------------------------------------------------------------
// The document check

GameSystem system_from(std::string_view schema_text, std::string title = "Test System") {
  // The schema text given has to read and compile. ASSERT macros need a function returning void,
  // so this helper can only report a failure with EXPECT and does not stop the test there.
  auto schema_file = read_schema_file(schema_text);
  EXPECT_TRUE(schema_file) << schema_file.error().message;
  GameSystem system;
  system.manifest.id = "test";
  system.manifest.title = std::move(title);
  // Actor and item types compile into the same validators map. Its key holds the kind as well as
  // the type id, so an actor type and an item type may share a name.
  auto actors = compile_type_schemas(system.validators, SchemaKind::actor, schema_file->actor);
  auto items = compile_type_schemas(system.validators, SchemaKind::item, schema_file->item);
  EXPECT_TRUE(actors) << actors.error().message;
  EXPECT_TRUE(items) << items.error().message;
  system.actor_types = *actors;
  system.item_types = *items;
  system.any_type = schema_file->any_type;
  return system;
}

// Only the kind, the type and the data reach the check. The document's id plays no part in it.
std::expected<void, std::string> check_document(const GameSystem& system, const Document& document) {
  return check_system_schema(system, document.kind, document.type, document.data);
}

Document document_of(DocKind kind, std::optional<std::string> type, std::string_view data) {
  Document document;
  document.id = "AAAAAAAAAAAAAAAA";
  document.kind = kind;
  document.type = std::move(type);
  // The data is given as JSON text and may be any JSON value, not just an object; the tests below
  // also pass arrays and a bare number. It has to parse, since the result is used right after.
  auto parsed = json::parse(data);
  EXPECT_TRUE(parsed) << data;
  document.data = *parsed;
  return document;
}

TEST(CheckSystemSchema, Table) {
  // The schemas are picked for the paths they yield: a nested object, an array index and a key
  // holding both characters that a JSON Pointer has to escape. The boolean schemas true and false
  // stand for a type that takes anything and one that takes nothing.
  const GameSystem system = system_from(R"({
    "actor": {
      "character": {"label": "Character", "schema": {
        "type": "object", "required": ["name"],
        "properties": {"name": {"type": "string"},
                       "system": {"type": "object", "properties": {
                         "hp": {"type": "object", "properties": {"value": {"type": "integer"}}},
                         "tags": {"type": "array", "items": {"type": "string"}},
                         "a/b~c": {"type": "number"}}}}}},
      "anything": {"label": "Anything", "schema": true},
      "nothing": {"label": "Nothing", "schema": false}
    },
    "item": {
      "weapon": {"label": "Weapon", "schema": {"type": "object", "properties": {
        "damage": {"format": "formula"}}}}
    }})");

  struct Case {
    DocKind kind;
    std::optional<std::string> type;
    std::string_view data;
    std::optional<std::string_view> refusal;  // none: passes
  };
  // A refusal starts with the JSON Pointer of the failing value, where "~" is written "~0" and "/"
  // is written "~1", so the key a/b~c shows as a~1b~0c. A failure at the root has no path in
  // front. Kinds other than actor and item pass unchecked: the token is accepted with name 5,
  // which the character schema would refuse.
  const Case cases[] = {
      {DocKind::actor, "character", R"({"name":"Ayla","system":{"hp":{"value":7}}})", std::nullopt},
      {DocKind::actor, "character", R"({"name":"Ayla","system":{"hp":{"value":"seven"}}})",
       "/system/hp/value: Value type not permitted by 'type' constraint."},
      {DocKind::actor, "character", R"({"name":"Ayla","system":{"tags":["a",2]}})",
       "/system/tags/1: Value type not permitted by 'type' constraint."},
      {DocKind::actor, "character", R"({"name":"Ayla","system":{"a/b~c":"x"}})",
       "/system/a~1b~0c: Value type not permitted by 'type' constraint."},
      {DocKind::actor, "character", R"({})", "Missing required property 'name'."},
      {DocKind::actor, "anything", R"({"x":[1,2,3]})", std::nullopt},
      {DocKind::actor, "nothing", R"({})", "the data does not match its schema"},
      {DocKind::item, "weapon", R"({"damage":"1d8 + @mod"})", std::nullopt},
      {DocKind::item, "weapon", R"({"damage":{"parts":[["1d8","slashing"]]}})", std::nullopt},
      {DocKind::item, "spell", R"({})", R"(Test System has no item type "spell")"},
      {DocKind::actor, std::nullopt, R"({})", R"(Test System has no actor type "")"},
      {DocKind::token, "character", R"({"name":5})", std::nullopt},
      {DocKind::scene, std::nullopt, R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_document(system, document_of(c.kind, c.type, c.data));
    if (c.refusal) {
      ASSERT_FALSE(result) << c.data;
      // The whole text is compared here, not just its start, so both the path and the wording are
      // pinned.
      EXPECT_EQ(result.error(), *c.refusal);
    } else {
      EXPECT_TRUE(result) << c.data << ": " << result.error();
    }
  }
}

TEST(CheckSystemSchema, AnyTypeAcceptsUnknownTypesAndTheFallbackAcceptsEverything) {
  const GameSystem open = system_from(R"({"anyType":true,"item":{"weapon":{"label":"W","schema":{"type":"object"}}}})");
  // With anyType set, a type the system does not list passes with any data, but a listed type is
  // still held to its schema: the same "[]" passes as a spell and fails as a weapon, which has to
  // be an object.
  EXPECT_TRUE(check_document(open, document_of(DocKind::item, "spell", "[]")));
  EXPECT_FALSE(check_document(open, document_of(DocKind::item, "weapon", "[]")));

  const GameSystem generic = fallback_generic_system();
  EXPECT_EQ(generic.manifest.id, "generic");
  EXPECT_EQ(generic.manifest.title, "Generic");
  EXPECT_EQ(generic.manifest.description, "Any data");
  EXPECT_EQ(generic.manifest.license, "MIT");
  EXPECT_TRUE(generic.any_type);
  // The fallback needs neither a type nor an object: an actor with no type whose data is the
  // number 7 passes.
  EXPECT_TRUE(check_document(generic, document_of(DocKind::actor, std::nullopt, "7")));
}

TEST(CompileTypeSchemas, FailuresNameTheType) {
  struct Case {
    std::string_view schema;
    std::string_view message_part;
  };
  // The rows are a reference to a remote address, one to another file, a schema that refers to
  // itself through allOf without moving into the data, and a "type" that is not a valid schema
  // keyword value. Each has to fail when compiled, before any document is checked.
  const Case cases[] = {
      {R"({"$ref":"https://example.com/hero.json"})", ""},
      {R"({"properties":{"x":{"$ref":"other.json#/definitions/x"}}})", ""},
      {R"({"allOf":[{"$ref":"#"}]})", "leads back to the same value"},
      {R"({"type":5})", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, TypeEntry> types;
    auto parsed = json::parse(c.schema);
    ASSERT_TRUE(parsed);
    types.emplace("hero", TypeEntry{"Hero", *parsed});
    std::map<std::pair<SchemaKind, std::string>, SchemaValidator, std::less<>> validators;
    auto compiled = compile_type_schemas(validators, SchemaKind::actor, types);
    ASSERT_FALSE(compiled) << c.schema;
    // The prefix is the type's key in the map, "hero", and not its label "Hero", so the message
    // points at the name used in the schema file.
    EXPECT_THAT(compiled.error().message, StartsWith("hero: "));
    EXPECT_THAT(compiled.error().message, HasSubstr(std::string(c.message_part)));
  }
}

TEST(CompileTypeSchemas, TypesAreSortedByBytes) {
  const GameSystem system = system_from(
      R"({"item":{"spell":{"label":"S","schema":true},"Weapon":{"label":"W","schema":true},"feat":{"label":"F","schema":true},"":{"label":"E","schema":true}}})");
  std::vector<std::string> ids;
  for (const auto& type : system.item_types) ids.push_back(type.id);
  // Order is by byte value, not alphabetical regardless of case: "W" is 0x57 and comes before "f"
  // (0x66) and "s" (0x73), though the text lists spell first. Ignoring case would put Weapon last.
  EXPECT_EQ(ids, (std::vector<std::string>{"", "Weapon", "feat", "spell"}));
}

// ---------------------------------------------------------------------------------------
// Files and the registry

// A file the disk fails to give is a storage failure, with the file in its cause for the log;
// a file that is not UTF-8 is its content's fault, refused.
TEST(ReadTextFile, FailuresNameThePath) {
  TempFolder temp;
  auto missing = read_text_file(temp.path / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith((temp.path / "absent.json").string() + ": "));
  // Error 2 is ENOENT, no such file or directory. The number appears in the message, so a change
  // in how system errors are worded shows up here.
  EXPECT_THAT(missing.error().message, HasSubstr("os error 2"));
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_EQ(missing.error().status, 500);
  EXPECT_THAT(missing.error().cause, HasSubstr((temp.path / "absent.json").string()));

  // The byte 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence. The quote that
  // follows is not a continuation byte, so the text is invalid.
  write_file(temp.path / "latin1.json", "{\"id\":\"caf\xe9\"}");
  auto not_utf8 = read_text_file(temp.path / "latin1.json");
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error().message, HasSubstr("valid UTF-8"));
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::refusal);
  EXPECT_EQ(not_utf8.error().status, 400);
}

TEST(Registry, EmptyRootsHoldOnlyTheGenericFallback) {
  TempFolder temp;
  std::vector<SystemRegistry> registries;
  registries.push_back(load_game_systems(std::nullopt, std::nullopt));
  // The first root does not exist and the second holds no system folder. Neither is an error: the
  // result is the same as with no roots given.
  registries.push_back(load_game_systems(temp.path / "none", temp.path));
  for (const auto& registry : registries) {
    auto systems = list_game_systems(registry);
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0]->manifest.id, "generic");
    EXPECT_TRUE(systems[0]->any_type);
  }
}

TEST(Registry, LoadsRootsWithTheirRules) {
  TempFolder temp;
  const fs::path installed = temp.path / "installed";
  const fs::path built = temp.path / "built";
  // This manifest claims to be custom and the built one further down says nothing. Both are
  // overruled by the root they are found in, as the checks after the load show.
  write_system(installed / "one", R"({"id":"alpha","title":"alpha","custom":true})", "{}");
  write_system(installed / "two", R"({"id":"upper","title":"Alpha"})", R"({"actor":{"hero":{"label":"Hero","schema":true}}})");
  // The manifest names its own schema path, so no file is written at the default place. If the
  // reader ignored the member, this system would be skipped.
  write_system(installed / "three", R"({"id":"beta","title":"beta","schema":"types.json"})", "");
  write_file(installed / "three/types.json", R"({"anyType":true})");
  // A generic folder whose schema file is missing is skipped; the fallback takes its id.
  write_system(installed / "generic", R"({"id":"generic","title":"Mine"})", "");
  write_system(installed / "broken", R"({"id":"broken","title":"Broken","title":"Again"})", "{}");
  write_system(installed / "remote", R"({"id":"remote","title":"Remote"})",
               R"({"item":{"gear":{"label":"Gear","schema":{"$ref":"http://example.com/gear.json"}}}})");
  // A folder without a manifest and a loose file in the root must not stop the load or show up as
  // systems.
  fs::create_directories(installed / "not-a-system");
  write_file(installed / "stray.txt", "hello");
  write_system(built / "mine", R"({"id":"made","title":"Made"})", "{}");
  // The id is already taken by an installed system. The installed one is kept, so "alpha" keeps
  // the title "alpha" and "Clash" does not appear in the list.
  write_system(built / "clash", R"({"id":"alpha","title":"Clash"})", "{}");

  SystemRegistry registry = load_game_systems(installed, built);
  std::vector<std::string> titles;
  for (const auto& system : list_game_systems(registry)) titles.push_back(system->manifest.title);
  // The list is sorted by the bytes of the title, so capitals come before small letters: "Alpha"
  // (id "upper") is first and "alpha" comes after "Made".
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Generic", "Made", "alpha", "beta"}));

  EXPECT_FALSE(find_game_system(registry, "alpha")->manifest.custom);
  EXPECT_EQ(find_game_system(registry, "alpha")->manifest.title, "alpha");
  EXPECT_TRUE(find_game_system(registry, "made")->manifest.custom);
  EXPECT_EQ(find_game_system(registry, "generic")->manifest.title, "Generic");
  EXPECT_TRUE(find_game_system(registry, "beta")->any_type);
  EXPECT_EQ(find_game_system(registry, "upper")->actor_types.size(), 1u);
  // Ids are matched exactly, case included: "upper" is found above and "Upper" is not.
  EXPECT_EQ(find_game_system(registry, "Upper"), nullptr);
  EXPECT_EQ(find_game_system(registry, "broken"), nullptr);
  EXPECT_EQ(find_game_system(registry, "remote"), nullptr);

  // Reading a single folder returns the reason that the registry load only logs. A missing schema
  // file counts as a storage failure, while a bad reference or a repeated member is a refusal of
  // the content.
  auto generic_failure = read_game_system(installed / "generic");
  ASSERT_FALSE(generic_failure);
  EXPECT_THAT(generic_failure.error().message, StartsWith((installed / "generic/dist/schema.json").string() + ": "));
  EXPECT_EQ(generic_failure.error().kind, ErrorKind::storage);
  auto remote_failure = read_game_system(installed / "remote");
  ASSERT_FALSE(remote_failure);
  EXPECT_THAT(remote_failure.error().message, StartsWith("gear: "));
  EXPECT_EQ(remote_failure.error().kind, ErrorKind::refusal);
  auto broken_failure = read_game_system(installed / "broken");
  ASSERT_FALSE(broken_failure);
  EXPECT_THAT(broken_failure.error().message, StartsWith("duplicate field `title`"));
  EXPECT_EQ(broken_failure.error().kind, ErrorKind::refusal);
}

// A folder skipped at start-up is told as a warning with the folder and what failed, a file
// the disk does not give included; no request was answered, so the line names no answer.
TEST(Registry, SkippedFoldersAreWarningsNamingThePath) {
  TempFolder temp;
  const fs::path installed = temp.path / "installed";
  write_system(installed / "noschema", R"({"id":"noschema","title":"No schema"})", "");
  write_system(installed / "broken", R"({"id":"broken","title":"Broken","title":"Again"})", "{}");
  // The capture has to be in place before the load, since that is when the warnings are written.
  test_support::CapturedLog log;
  SystemRegistry registry = load_game_systems(installed, std::nullopt);
  EXPECT_EQ(find_game_system(registry, "noschema"), nullptr);
  const std::string missing = fmt::format("[warning] skipping game system {}: {}: No such file or directory (os error 2)",
                                          (installed / "noschema").string(),
                                          (installed / "noschema/dist/schema.json").string());
  EXPECT_EQ(log.count(missing), 1);
  EXPECT_EQ(log.count("[warning] skipping game system " + (installed / "broken").string() + ": duplicate field `title`"), 1);
  // A missing file has the storage kind, yet at start-up it must come out as a warning and not as
  // the error line of a failed request.
  EXPECT_EQ(log.count("[error]"), 0);
  EXPECT_EQ(log.count("storage failure"), 0);
  EXPECT_EQ(log.count("answered"), 0);
}

// Each schema whose references loop as valijson reads them is skipped with a warning at start,
// the other systems load, and no check of a loaded one recurses without end.
TEST(Registry, SchemasThatLoopAreSkippedAndTheRestCheckData) {
  TempFolder temp;
  const fs::path installed = temp.path / "installed";
  // In the first schema "%25" in a reference decodes to "%", so "#/definitions/a%25" leads to the
  // key "a%", whose own reference leads back to "a%". Taken literally it would reach the empty
  // schema under "a%25" and seem to end. The other two refer to themselves directly and through
  // allOf. None of them steps into the data, so following them would not end.
  const std::string_view loops[] = {
      R"({"definitions":{"a%25":{},"a%":{"$ref":"#/definitions/a%25"}},"$ref":"#/definitions/a%25"})",
      R"({"properties":{"default":{"$ref":"#/properties/default"}}})",
      R"({"type":"object","properties":{"default":{"allOf":[{"$ref":"#/properties/default"}]}}})",
  };
  for (std::size_t n = 0; n < std::size(loops); ++n)
    write_system(installed / fmt::format("loop{}", n), fmt::format(R"({{"id":"loop{}","title":"Loop"}})", n),
                 fmt::format(R"({{"actor":{{"hero":{{"label":"Hero","schema":{}}}}}}})", loops[n]));
  // This schema refers to itself as well, but from inside a property. Each round goes one level
  // deeper into the data, so the check ends where the data does, and the system has to load.
  write_system(installed / "good", R"({"id":"good","title":"Good"})",
               R"({"actor":{"hero":{"label":"Hero","schema":{"type":"object","properties":{"default":{"$ref":"#"}}}}}})");
  test_support::CapturedLog log;
  SystemRegistry registry = load_game_systems(installed, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& system : list_game_systems(registry)) ids.push_back(system->manifest.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"generic", "good"}));
  // Each looping system is reported exactly once, with its folder and the type whose schema
  // failed.
  for (std::size_t n = 0; n < std::size(loops); ++n)
    EXPECT_EQ(log.count(fmt::format("[warning] skipping game system {}: hero: ", (installed / fmt::format("loop{}", n)).string())), 1)
        << loops[n];

  auto good = find_game_system(registry, "good");
  ASSERT_NE(good, nullptr);
  EXPECT_TRUE(check_document(*good, document_of(DocKind::actor, "hero", R"({"default":{"default":{}}})")));
  // The inner "default" is 3, two levels down. The path in the refusal shows that the recursive
  // reference was followed and that each level was checked against the root schema.
  auto refused = check_document(*good, document_of(DocKind::actor, "hero", R"({"default":{"default":3}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "/default/default: Value type not permitted by 'type' constraint.");
}

// Schemas whose references name no place inside them once overflowed the stack at every
// start; such systems are skipped and the others load.
TEST(Registry, SystemsWithReferencesLeadingNowhereAreSkipped) {
  TempFolder temp;
  const fs::path installed = temp.path / "installed";
  // The good system also uses a reference, but one that names an existing place in its own schema,
  // so skipping every schema that has a "$ref" would fail this test.
  write_system(installed / "good", R"({"id":"good","title":"Good"})",
               R"({"actor":{"hero":{"label":"Hero","schema":{"$ref":"#/definitions/h","definitions":{"h":{"type":"object"}}}}}})");
  const std::string_view bad_refs[] = {"x", "=/definitions/y", "object"};
  for (std::size_t n = 0; n < std::size(bad_refs); ++n) {
    write_system(installed / ("bad" + std::to_string(n)), fmt::format(R"({{"id":"bad{}","title":"Bad"}})", n),
                 fmt::format(R"({{"item":{{"gear":{{"label":"Gear","schema":{{"$ref":"{}"}}}}}}}})", bad_refs[n]));
  }
  SystemRegistry registry = load_game_systems(installed, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& system : list_game_systems(registry)) ids.push_back(system->manifest.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"generic", "good"}));
  for (std::size_t n = 0; n < std::size(bad_refs); ++n) {
    auto failure = read_game_system(installed / ("bad" + std::to_string(n)));
    ASSERT_FALSE(failure);
    // The message quotes the reference as it was written, after the id of the type that holds it,
    // so an author can search the schema file for it.
    EXPECT_EQ(failure.error().message, fmt::format(R"(gear: a "$ref" leads to no value inside the schema: "{}")", bad_refs[n]));
  }
}

TEST(Registry, ReplaceAndRemoveKeepOldHandlesValid) {
  SystemRegistry registry = load_game_systems(std::nullopt, std::nullopt);
  GameSystem first = fallback_generic_system();
  first.manifest.id = "made";
  first.manifest.title = "First";
  // Nothing has this id yet, so replacing also serves to add a system.
  replace_game_system(registry, "made", first);
  GameSystemHandle held = find_game_system(registry, "made");
  GameSystem second = first;
  second.manifest.title = "Second";
  replace_game_system(registry, "made", second);
  // The held handle still shows the old title, so a replacement must put a new system in the
  // registry and not change the stored one in place. Code that holds a handle during a request
  // keeps seeing one consistent system.
  EXPECT_EQ(held->manifest.title, "First");
  EXPECT_EQ(find_game_system(registry, "made")->manifest.title, "Second");
  remove_game_system(registry, "made");
  EXPECT_EQ(find_game_system(registry, "made"), nullptr);
  // Removal takes the id out of the registry only. The system behind the handle lives on for
  // whoever still holds it.
  EXPECT_EQ(held->manifest.title, "First");
}

TEST(Registry, ShippedSystemsLoad) {
  const fs::path shipped = fs::path(KESTU_SOURCE_DIR) / "bundle/systems";
  for (std::string_view id : {"custom", "dnd5e"}) {
    // The folders are read one by one first, because the registry load skips a failing folder with
    // a warning, and the reason would not appear in the test result.
    auto system = read_game_system(shipped / id);
    ASSERT_TRUE(system) << id << ": " << system.error().message;
  }
  SystemRegistry registry = load_game_systems(shipped, std::nullopt);
  auto dnd5e = find_game_system(registry, "dnd5e");
  ASSERT_NE(dnd5e, nullptr);
  EXPECT_FALSE(dnd5e->any_type);
  EXPECT_FALSE(dnd5e->manifest.rulesets.empty());
  ASSERT_TRUE(dnd5e->manifest.inventory.currency);
  EXPECT_EQ(dnd5e->manifest.inventory.currency->denominations.size(), 5u);
  EXPECT_TRUE(find_game_system(registry, "custom")->manifest.runtime);
  EXPECT_NE(find_game_system(registry, "generic"), nullptr);
}

// Every actor and item the shipped compendiums carry satisfies its type's schema.
TEST(Registry, ShippedCompendiumEntriesSatisfyTheirSchemas) {
  const fs::path folder = fs::path(KESTU_SOURCE_DIR) / "bundle/systems/dnd5e";
  auto system = read_game_system(folder);
  ASSERT_TRUE(system) << system.error().message;
  auto index = json::parse(*read_text_file(folder / "content/index.json"));
  ASSERT_TRUE(index);
  std::size_t checked = 0;
  for (const auto& pack : (*index)["packs"]) {
    // The index names each pack, and its entries are in a gzip file of that name under content,
    // one JSON document per line.
    const fs::path file = folder / "content" / (pack["name"].get<std::string>() + ".jsonl.gz");
    gzFile stream = gzopen(file.c_str(), "rb");
    ASSERT_NE(stream, nullptr) << file;
    std::string text;
    char buffer[8192];
    // gzread returns the number of uncompressed bytes it stored, 0 at the end and a negative value
    // on an error, so the loop goes on only while the count is positive.
    int count = 0;
    while ((count = gzread(stream, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    gzclose(stream);
    std::size_t start = 0;
    // Each round takes the text up to the next line feed and moves past it. For "{}\n{}\n" the
    // starts are 0 and 3, and at 6, the size of the text, the loop ends without parsing an empty
    // last line.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << file << ": every line ends with a line feed";
      auto parsed = json::parse(std::string_view(text).substr(start, end - start));
      ASSERT_TRUE(parsed) << file;
      auto document = read_document(*parsed);
      ASSERT_TRUE(document) << document.error();
      auto checked_document = check_document(*system, *document);
      EXPECT_TRUE(checked_document) << file << " " << document->id << ": " << checked_document.error();
      // Documents of other kinds pass the check without being compared with a schema, so they are
      // left out of the count.
      if (document->kind == DocKind::actor || document->kind == DocKind::item) ++checked;
      start = end + 1;
    }
  }
  // Without a lower bound the test would pass on an empty index or empty packs. At least 61 actors
  // and items have to be checked.
  EXPECT_GT(checked, 60u);
}

}  // namespace
}  // namespace kestu::server
