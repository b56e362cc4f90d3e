/*
 * Exercises check_entity_type from the shape of the record to each limit, and read_record once
 * directly to see the values it fills in. Two helpers build fields that are complete apart from
 * the key a test chooses, so the limit tests can step just over a boundary. Several cases break
 * two rules at once to fix which refusal comes first.
 */
#include "shared/entity_types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "shared/read_record.hpp"
#include "testing/json_text.hpp"

namespace kestu::shared {
namespace {

using test_support::parse;
using test_support::outcome;

// label and kind are filled in because the reader requires them; what a test then sees depends on
// the key alone.
json::Value field_with_key(std::string key) {
  return json::Value{{"key", std::move(key)}, {"label", "L"}, {"kind", "text"}};
}

json::Value fields_with_keys(std::size_t count) {
  json::Value fields = json::Value::array();
  // The numbered keys f0, f1 and on are distinct, so the duplicate check stays quiet.
  for (std::size_t i = 0; i < count; ++i) fields.push_back(field_with_key("f" + std::to_string(i)));
  return fields;
}

TEST(EntityType, ShapeOfTheRecord) {
  struct Case {
    const char* data;
    const char* expected;
  };
  // Null passes for label, extends, icon, color and inverse, but not for the lists, sort or
  // secret. A field given as an array needs its three required members and has room for six, so
  // two and seven elements are refused with different texts. An integer is good enough for sort,
  // and {"choice": null} is accepted as a kind. Keys that differ only in case count as distinct.
  const Case cases[] = {
      {"{}", ""},
      {R"({"label": null, "extends": null, "icon": null, "color": null})", ""},
      {R"({"fields": null})", "invalid type: unit value, expected a sequence"},
      {R"({"sections": null})", "invalid type: unit value, expected a sequence"},
      {R"({"sort": null})", "invalid type: unit value, expected f64"},
      {R"({"sort": 3})", ""},
      {R"({"label": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"fields": [["age", "Age", "number"]]})", ""},
      {R"({"fields": [["age", "Age"]]})",
       "invalid length 2, expected struct EntityField with 6 elements"},
      {R"({"fields": [["age", "Age", "number", [], [], null, 7]]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"fields": [{"label": "Age", "kind": "number"}]})", "missing field `key`"},
      {R"({"fields": [{"key": "age", "kind": "number"}]})", "missing field `label`"},
      {R"({"fields": [{"key": "age", "label": "Age"}]})", "missing field `kind`"},
      {R"({"fields": [{"key": "age", "label": "Age", "kind": {"choice": null}}]})", ""},
      {R"({"fields": [{"key": "age", "label": "Age", "kind": "date"}]})",
       "unknown variant `date`, expected one of `text`, `longtext`, `number`, `choice`, `image`, "
       "`link`, "
       "`links`"},
      {R"({"fields": [{"key": "a", "label": "A", "kind": "links", "targets": null}]})",
       "invalid type: unit value, expected a sequence"},
      {R"({"fields": [{"key": "a", "label": "A", "kind": "choice", "options": [1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"fields": [{"key": "a", "label": "A", "kind": "link", "inverse": null}]})", ""},
      {R"({"sections": [{"secret": true}]})", "missing field `heading`"},
      {R"({"sections": [{"heading": "Notes"}]})", ""},
      {R"({"sections": [["Notes", true, 1]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"sections": [[]]})", "invalid length 0, expected struct EntitySection with 2 elements"},
      {R"({"sections": [{"heading": "Notes", "secret": null}]})",
       "invalid type: unit value, expected a boolean"},
      // A reading failure wins over a key problem.
      {R"({"fields": [{"key": "", "label": "A", "kind": "text"}], "sort": "x"})",
       R"(invalid type: string "x", expected f64)"},
      {R"({"fields": [{"key": "", "label": "A", "kind": "text"}]})",
       "a field needs a key of at most 64 characters"},
      {R"({"fields": [{"key": "a", "label": "A", "kind": "text"}, {"key": "b", "label": "B", "kind": "text"},
                      {"key": "a", "label": "C", "kind": "text"}]})",
       "two fields share the key a"},
      {R"({"fields": [{"key": "A", "label": "A", "kind": "text"}, {"key": "a", "label": "B", "kind": "text"}]})",
       ""},
      // Within one field the length test comes first; the first bad field in list order decides.
      {R"({"fields": [{"key": "a", "label": "A", "kind": "text"}, {"key": "a", "label": "B", "kind": "text"},
                      {"key": "", "label": "C", "kind": "text"}]})",
       "two fields share the key a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_entity_type(parse(c.data))), c.expected) << c.data;
}

TEST(EntityType, ArrayFormReadsLikeTheObject) {
  // Read directly, because check_entity_type drops the record and returns only the outcome.
  auto entity_type = read_record<EntityTypeData>(
      parse(R"({"fields": [["age", "Age", "number"]], "sections": [{"heading": "Notes"}]})"));
  ASSERT_TRUE(entity_type.has_value());
  const EntityField& field = entity_type->fields.at(0);
  EXPECT_EQ(field.key, "age");
  EXPECT_EQ(field.label, "Age");
  EXPECT_EQ(field.kind, EntityFieldKind::number);
  // The array stopped after kind, so the remaining three members keep their defaults.
  EXPECT_TRUE(field.options.empty() && field.targets.empty() && !field.inverse);
  EXPECT_EQ(entity_type->sections.at(0).heading, "Notes");
  EXPECT_FALSE(entity_type->sections.at(0).secret);
  EXPECT_EQ(entity_type->sort, 0.0);
}

TEST(EntityType, FieldCountLimit) {
  // Exactly 100 fields are still accepted, since the check refuses only a larger count.
  json::Value data = {{"fields", fields_with_keys(100)}};
  EXPECT_TRUE(check_entity_type(data));
  data["fields"].push_back(field_with_key(""));  // 101 fields, the last one also bad
  // The empty key goes unmentioned because the count is tested before the loop over the fields.
  EXPECT_EQ(outcome(check_entity_type(data)), "an entity type has at most 100 fields");
}

TEST(EntityType, KeyLengthCountsBytes) {
  std::string two_byte_key;
  for (int i = 0; i < 33; ++i) two_byte_key += "ß";  // 66 bytes, 33 characters
  struct Case {
    std::string key;
    const char* expected;
  };
  // 64 and 65 sit on the two sides of the limit. The key of two-byte characters is refused for its
  // bytes although it has fewer than 64 characters, and the empty key shares the message of the
  // overlong one.
  const Case cases[] = {
      {std::string(64, 'k'), ""},
      {std::string(65, 'k'), "a field needs a key of at most 64 characters"},
      {two_byte_key, "a field needs a key of at most 64 characters"},
      {"", "a field needs a key of at most 64 characters"},
  };
  for (const Case& c : cases) {
    // json::Value::array makes the one-element list an array explicitly, as fields has to be a
    // sequence.
    json::Value data = {{"fields", json::Value::array({field_with_key(c.key)})}};
    EXPECT_EQ(outcome(check_entity_type(data)), c.expected) << c.key;
  }
}

TEST(EntityType, SizeLimitCountsTheStoredValue) {
  // {"padding":"..."} is 14 bytes around the text; the record ignores the member.
  json::Value data = {{"padding", std::string(65536 - 14, 'p')}};
  // Guards the arithmetic above: if the compact form were measured differently, the test would
  // stop here before judging the limit.
  ASSERT_EQ(json::compact_size(data), 65536u);
  EXPECT_TRUE(check_entity_type(data));
  // One more character brings the value to 65537 bytes, just over the limit.
  data["padding"] = std::string(65536 - 13, 'p');
  EXPECT_EQ(outcome(check_entity_type(data)), "an entity type is limited to 64 KB");

  // Size wins over the field count.
  data["fields"] = fields_with_keys(101);
  // data still carries the oversized padding, so both limits are broken at once.
  EXPECT_EQ(outcome(check_entity_type(data)), "an entity type is limited to 64 KB");
}

}  // namespace
}  // namespace kestu::shared
