#include "server/systems/json_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using ::testing::HasSubstr;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return *value;
}

// Schemas that would send the validator round in circles without looking at the data are
// refused when compiled, before they can overflow the stack.
TEST(JsonSchema, SelfLoopsAreRefused) {
  const std::string_view loops[] = {
      R"({"$ref":"#"})",
      R"({"allOf":[{"$ref":"#"}]})",
      R"({"not":{"$ref":"#"}})",
      R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"anyOf":[{"$ref":"#/definitions/a"}]}},"$ref":"#/definitions/a"})",
      R"({"if":{"$ref":"#"}})",
  };
  for (auto schema : loops) {
    auto compiled = compile_json_schema(parsed(schema));
    ASSERT_FALSE(compiled) << schema;
    EXPECT_THAT(compiled.error(), HasSubstr("leads back to the same value")) << schema;
  }
}

// A reference that names no place inside the schema would make the validator read it against
// the schema's own address and recurse without end: it is refused with the reference named.
TEST(JsonSchema, ReferencesLeadingNowhereAreRefused) {
  struct Case {
    std::string_view schema;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"$ref":"x"})", R"(a "$ref" leads to no value inside the schema: "x")"},
      {R"({"$ref":"=/definitions/y"})", R"(a "$ref" leads to no value inside the schema: "=/definitions/y")"},
      {R"({"$ref":"object"})", R"(a "$ref" leads to no value inside the schema: "object")"},
      {R"({"$ref":""})", R"(a "$ref" leads to no value inside the schema: "")"},
      {R"({"type":"object","properties":{"a":{"items":{"$ref":"y"}}}})",
       R"(a "$ref" leads to no value inside the schema: "y")"},
      {R"({"definitions":{"a":{}},"$ref":"#/definitions/b"})",
       R"(a "$ref" leads to no value inside the schema: "#/definitions/b")"},
      {R"({"$ref":"#a"})", R"(a "$ref" leads to no value inside the schema: "#a")"},
      {R"({"allOf":[{"$ref":"https://example.com/a.json"}]})",
       R"(a "$ref" leads to no value inside the schema: "https://example.com/a.json")"},
  };
  for (const Case& c : cases) {
    auto compiled = compile_json_schema(parsed(c.schema));
    ASSERT_FALSE(compiled) << c.schema;
    EXPECT_EQ(compiled.error(), c.message) << c.schema;
  }
  // A "$ref" member of data, or a property named "$ref", is no reference.
  auto data = compile_json_schema(parsed(R"({"default":{"$ref":"x"},"properties":{"$ref":{"type":"string"}}})"));
  ASSERT_TRUE(data) << data.error();
  EXPECT_FALSE(first_schema_error(**data, parsed(R"({"$ref":"s"})")));
  EXPECT_TRUE(first_schema_error(**data, parsed(R"({"$ref":1})")));
}

TEST(JsonSchema, RecursionThroughTheDataIsFine) {
  auto compiled = compile_json_schema(parsed(
      R"({"type":"object","properties":{"child":{"$ref":"#"},"items":{"type":"array","items":{"$ref":"#"}},"n":{"type":"integer"}}})"));
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_FALSE(first_schema_error(**compiled, parsed(R"({"child":{"child":{"items":[{"n":1}]}}})")));
  EXPECT_EQ(first_schema_error(**compiled, parsed(R"({"child":{"items":[{},{"n":"x"}]}})")),
            "/child/items/1/n: Value type not permitted by 'type' constraint.");
}

// A number with no fractional part is an integer, however it is written; a fraction, a text
// or a number past the 64-bit range is not.
TEST(JsonSchema, WholeNumbersWrittenWithAFractionAreIntegers) {
  auto compiled = compile_json_schema(parsed(
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":0},"list":{"items":{"type":"integer"}},"any":{"type":"number"}}})"));
  ASSERT_TRUE(compiled) << compiled.error();
  struct Case {
    std::string_view instance;
    std::optional<std::string> error;
  };
  const std::string not_permitted = "Value type not permitted by 'type' constraint.";
  const Case cases[] = {
      {R"({"n":8})", std::nullopt},
      {R"({"n":8.0})", std::nullopt},
      {R"({"n":0.0,"list":[1.0,-3.0,2],"any":2.0})", std::nullopt},
      {R"({"any":2.5})", std::nullopt},
      {R"({"n":8.5})", "/n: " + not_permitted},
      {R"({"list":[1.0,1.5]})", "/list/1: " + not_permitted},
      {R"({"n":"8"})", "/n: " + not_permitted},
      {R"({"n":1e300})", "/n: " + not_permitted},
      {R"({"n":-1.0})", "/n: Expected number greater than or equal to 0.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_schema_error(**compiled, parsed(c.instance)), c.error) << c.instance;
}

// A member named like a keyword inside `properties` or data inside `enum` is left alone.
TEST(JsonSchema, OnlyKeywordsAreTouched) {
  auto compiled = compile_json_schema(parsed(
      R"({"properties":{"format":{"type":"string"},"mode":{"enum":[{"format":"formula"}]}}})"));
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_FALSE(first_schema_error(**compiled, parsed(R"({"format":"x","mode":{"format":"formula"}})")));
  EXPECT_TRUE(first_schema_error(**compiled, parsed(R"({"format":3})")));
  EXPECT_TRUE(first_schema_error(**compiled, parsed(R"({"mode":{}})")));
}

// Failures inside the validator become refusals, never exceptions.
TEST(JsonSchema, ValidatorFailuresAreRefusals) {
  auto bad_pattern = compile_json_schema(parsed(R"({"pattern":"(("})"));
  ASSERT_TRUE(bad_pattern);
  auto refused = first_schema_error(**bad_pattern, parsed(R"("text")"));
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("cannot be checked"));

  auto date_on_object = compile_json_schema(parsed(R"({"format":"date"})"));
  ASSERT_TRUE(date_on_object);
  EXPECT_TRUE(first_schema_error(**date_on_object, parsed(R"({"a":1})")));
  EXPECT_TRUE(first_schema_error(**date_on_object, parsed(R"("2024-02-30")")));
  EXPECT_FALSE(first_schema_error(**date_on_object, parsed(R"("2024-02-29")")));
}

TEST(JsonSchema, BadSchemasFailToCompile) {
  for (std::string_view schema : {R"({"type":5})", R"({"$ref":"https://example.com/a.json"})", R"({"required":"name"})"}) {
    auto compiled = compile_json_schema(parsed(schema));
    EXPECT_FALSE(compiled) << schema;
  }
}

}  // namespace
}  // namespace kestu::server
