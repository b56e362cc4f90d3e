/*
 * Pins down which data each document kind accepts and the exact refusal text otherwise. The table
 * and rule tests parse JSON snippets, hand them to validate_kind_data or validate_document and
 * compare the outcome. The last test instead loads whole documents from fixture files and expects
 * them to pass. Since texts are compared in full, rewording a reader's message breaks these tests.
 */
#include "shared/document_validation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;

// "" means accepted.
using test_support::outcome;

// One row of the table below: data is JSON text parsed anew for the row, and expected is the full
// refusal or "".
struct KindCase {
  DocKind kind;
  const char* data;
  const char* expected;
};

TEST(ValidateKindData, EveryKindNeedsAnObject) {
  // folder is the last enumerator and the values run without gaps from 0, so this visits all 23
  // kinds. A kind appended after folder would be missed unless this bound moves with it.
  for (int k = 0; k <= static_cast<int>(DocKind::folder); ++k) {
    auto kind = static_cast<DocKind>(k);
    for (const char* data : {"[]", "null", "\"x\"", "3", "true"}) {
      EXPECT_EQ(outcome(validate_kind_data(kind, parse(data))), "document data must be an object")
          << k << " " << data;
    }
  }
}

TEST(ValidateKindData, KindsWithoutRulesTakeAnyObject) {
  // These 14 kinds share the one accepting branch in validate_kind_data; a kind that gains a
  // record has to leave this list.
  for (DocKind kind :
       {DocKind::actor, DocKind::item, DocKind::chat_message, DocKind::combat, DocKind::combatant,
        DocKind::setting, DocKind::fog, DocKind::effect, DocKind::journal, DocKind::page,
        DocKind::roll_table, DocKind::macro, DocKind::playlist, DocKind::folder}) {
    EXPECT_TRUE(validate_kind_data(kind, parse("{}")));
    // A scene would refuse the text width and the null weather, so acceptance shows that no other
    // kind's rules apply.
    EXPECT_TRUE(validate_kind_data(kind, parse(R"({"width": "wide", "weather": null, "x": [1]})")));
  }
}

TEST(ValidateKindData, ReadsEachKindsRecord) {
  // Null is fine for background and initial_level but refused for name, weather and grid. An
  // unknown member such as music is ignored, and a width of 1e39 passes although it exceeds the
  // f32 range. Nested records may also come as arrays, where surplus elements are refused: weather
  // takes three but not four. A point in shapes needs exactly two numbers, so three and one fail
  // with different texts.
  const KindCase cases[] = {
      // scene
      {DocKind::scene, "{}", ""},
      {DocKind::scene, R"({"width": "wide"})", R"(invalid type: string "wide", expected f32)"},
      {DocKind::scene, R"({"width": 1e39})", ""},
      {DocKind::scene, R"({"background": null, "initial_level": null, "foreground": "a.webp"})",
       ""},
      {DocKind::scene, R"({"weather": null})", "invalid type: unit value, expected struct Weather"},
      {DocKind::scene, R"({"grid": null})", "invalid type: unit value, expected struct Grid"},
      {DocKind::scene, R"({"height": "x", "width": "y"})",
       R"(invalid type: string "x", expected f32)"},
      {DocKind::scene, R"({"music": 3, "name": "Crypt"})", ""},
      {DocKind::scene, R"({"name": null})", "invalid type: unit value, expected a string"},
      {DocKind::scene, R"({"token_vision": 1})", "invalid type: integer `1`, expected a boolean"},
      {DocKind::scene, R"({"weather": ["rain", 0.5, 90]})", ""},
      {DocKind::scene, R"({"weather": ["rain", 0.5, 90, 1]})",
       "invalid length 4, expected fewer elements in array"},
      {DocKind::scene, R"({"weather": {"preset": 3}})",
       "invalid type: integer `3`, expected a string"},
      {DocKind::scene, R"({"grid": {"kind": "hex"}})",
       "unknown variant `hex`, expected one of `square`, `hex_rows`, `hex_cols`, `gridless`"},
      {DocKind::scene, R"({"grid": ["hex_rows", 50]})", ""},
      // level
      {DocKind::level, R"({"bottom": 0, "top": 10})", ""},
      {DocKind::level, R"({"top": "10"})", R"(invalid type: string "10", expected f32)"},
      {DocKind::level, R"({"name": null})", "invalid type: unit value, expected a string"},
      // light
      {DocKind::light, R"({"x": 1, "y": 2, "level": null, "config": {"dim": 30, "color": null}})",
       ""},
      {DocKind::light, R"({"config": null})",
       "invalid type: unit value, expected struct LightConfig"},
      {DocKind::light, R"({"config": [10, 5, "#fff", 0.4, 90, "torch", 1]})",
       "invalid length 7, expected fewer elements in array"},
      {DocKind::light, R"({"hidden": "no"})", R"(invalid type: string "no", expected a boolean)"},
      // emitter
      {DocKind::emitter, R"({"color": null, "radius": 4})", ""},
      {DocKind::emitter, R"({"preset": null})", "invalid type: unit value, expected a string"},
      // region
      {DocKind::region, R"({"shapes": [[[0, 0], [100, 0], [100, 100]]], "roof": true})", ""},
      {DocKind::region, R"({"shapes": []})", ""},
      {DocKind::region, R"({"shapes": [[[0, 0, 0]]]})",
       "invalid length 3, expected fewer elements in array"},
      {DocKind::region, R"({"shapes": [[[0]]]})",
       "invalid length 1, expected an array of length 2"},
      {DocKind::region, R"({"shapes": [[[0, "1"]]]})", R"(invalid type: string "1", expected f32)"},
      {DocKind::region, R"({"shapes": null})", "invalid type: unit value, expected a sequence"},
      {DocKind::region, R"({"shapes": [{"x": 1}]})", "invalid type: map, expected a sequence"},
      // token, wall, area and entry go through their own records
      {DocKind::token, R"({"light": null})",
       "invalid type: unit value, expected struct LightConfig"},
      {DocKind::token, R"({"x": 12.5, "y": -3})", ""},
      {DocKind::wall, "{}", ""},
      {DocKind::wall, R"({"shape": {"kind": "arc", "a": [0, 0], "b": [10, 0]}})",
       "missing field `bulge`"},
      {DocKind::wall, R"({"dir": "up", "door": "gate"})",
       "unknown variant `up`, expected one of `both`, `left`, `right`"},
      {DocKind::area, "{}", ""},
      {DocKind::area, R"({"size": -1})",
       "an area's place, size, width and opacity must be numbers in range"},
      {DocKind::entry, "{}", ""},
      {DocKind::entry, R"({"body": null})", "invalid type: unit value, expected struct EntryBody"},
      {DocKind::entry, R"({"codes": 5})", "codes must be an object"},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(outcome(validate_kind_data(c.kind, parse(c.data))), c.expected)
        << static_cast<int>(c.kind) << " " << c.data;
  }
}

TEST(ValidateKindData, NeverChangesTheData) {
  // One text has to satisfy four kinds. For the scene, weather is an empty array and grid gives a
  // single member, so the rest must be optional; for the region, shapes holds a list with one
  // point.
  const char* text = R"({"music": 3, "weather": [], "grid": {"cell": 2}, "shapes": [[[1, 2]]]})";
  json::Value data = parse(text);
  // Taken before the first call, so a change made for one kind would be caught in that same round.
  json::Value before = data;
  for (DocKind kind : {DocKind::scene, DocKind::region, DocKind::token, DocKind::entry}) {
    EXPECT_TRUE(validate_kind_data(kind, data));
    EXPECT_TRUE(json::equal(data, before));
    EXPECT_EQ(json::write(data), json::write(before));
  }
}

TEST(ValidateDocument, EntityTypeRulesApplyOnlyToEntityTypeSettings) {
  // This is an object, so it passes the kind check for settings; it takes the entity type rules to
  // object to the null fields.
  json::Value bad = parse(R"({"fields": null})");
  EXPECT_EQ(outcome(validate_document(DocKind::setting, "entityType", bad)),
            "invalid type: unit value, expected a sequence");
  // The type is compared exactly: other capitals or a trailing space make it an ordinary setting
  // whose null fields go unchecked.
  EXPECT_TRUE(validate_document(DocKind::setting, "EntityType", bad));
  EXPECT_TRUE(validate_document(DocKind::setting, "entityType ", bad));
  EXPECT_TRUE(validate_document(DocKind::setting, std::nullopt, bad));
  EXPECT_TRUE(validate_document(DocKind::actor, "entityType", bad));
  // Every member of an entity type may be left out, so an empty object is enough.
  EXPECT_TRUE(validate_document(DocKind::setting, "entityType", parse("{}")));
  // The per-kind rule comes first.
  EXPECT_EQ(outcome(validate_document(DocKind::setting, "entityType", parse("[]"))),
            "document data must be an object");
}

std::string fixture(const char* name) {
  std::ifstream file(std::string(KESTU_SOURCE_DIR) + "/src/shared/testdata/" + name,
                     std::ios::binary);
  std::stringstream text;
  // A file that did not open adds nothing here, so the function returns an empty string rather
  // than failing; the assertion on the parsed result has to report it.
  text << file.rdbuf();
  return text.str();
}

// Documents as the browser client writes them: each entry of a fixture is one document.
TEST(ValidateDocument, RealisticDocumentsPass) {
  for (const char* name : {"docmodel_token.json", "docmodel_scene_with_walls.json",
                           "docmodel_entry_with_secrets.json"}) {
    auto documents = json::parse(fixture(name));
    ASSERT_TRUE(documents.has_value()) << name;
    ASSERT_TRUE(documents->is_array()) << name;
    for (const json::Value& document : *documents) {
      // A missing kind is replaced by null, which is not a kind name, so the assertion below
      // catches it.
      auto kind = json::read<DocKind>(document.value("kind", json::Value()));
      ASSERT_TRUE(kind.has_value()) << name;
      std::optional<std::string_view> type;
      auto type_member = document.find("type");
      // get_ref gives a reference to the string inside the document, so the view stays valid for
      // the call below; a temporary copy would leave it dangling. The member has to be a string
      // when it is present.
      if (type_member != document.end()) type = type_member->get_ref<const std::string&>();
      // Missing data falls back to null and is refused as not being an object, so a document
      // without data cannot pass by accident.
      EXPECT_EQ(outcome(validate_document(*kind, type, document.value("data", json::Value()))), "")
          << name << " " << json::write(document);
    }
  }
}

}  // namespace
}  // namespace kestu::shared
