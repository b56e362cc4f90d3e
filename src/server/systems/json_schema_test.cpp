#include "server/systems/json_schema.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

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

// valijson reads references its own way: it %-decodes pointer steps, reads members named
// like data keywords as property names, and keeps one copy of a schema per reference text. A loop seen only in that reading is refused at
// load; what loads is checked without end.
TEST(JsonSchema, LoopsAsTheLibraryReadsThemAreRefused) {
  struct Case {
    std::string_view schema;
    std::optional<std::string_view> refusal;  // none: it loads, takes `good` and refuses `bad`
    std::string_view good = "";
    std::string_view bad = "";
  };
  const std::string loop = R"(a "$ref" leads back to the same value without going into it)";
  const Case cases[] = {
      {R"({"definitions":{"a%25":{},"a%":{"$ref":"#/definitions/a%25"}},"$ref":"#/definitions/a%25"})", loop},
      {R"({"definitions":{"a%25":{},"a%":{"$ref":"#/definitions/a%25"}},"properties":{"x":{"$ref":"#/definitions/a%25"}}})", loop},
      {R"({"properties":{"default":{"$ref":"#/properties/default"}}})", loop},
      {R"({"properties":{"enum":{"$ref":"#/properties/enum"}}})", loop},
      {R"({"properties":{"const":{"$ref":"#/properties/const"}}})", loop},
      {R"({"properties":{"examples":{"$ref":"#/properties/examples"}}})", loop},
      {R"({"dependencies":{"a":{"$ref":"#/dependencies/a"}}})", loop},
      {R"({"dependencies":{"default":{"allOf":[{"$ref":"#/dependencies/default"}]}}})", loop},
      {R"({"type":"object","properties":{"default":{"allOf":[{"$ref":"#/properties/default"}]}}})", loop},
      {R"({"type":"object","properties":{"enum":{"not":{"$ref":"#/properties/enum"}}}})", loop},
      // The same shapes going into the data first load, and check it.
      {R"({"properties":{"default":{"type":"object","properties":{"default":{"$ref":"#/properties/default"}}}}})",
       std::nullopt, R"({"default":{"default":{"default":{}}}})", R"({"default":{"default":{"default":5}}})"},
      {R"({"type":"object","properties":{"enum":{"$ref":"#"}}})", std::nullopt, R"({"enum":{"enum":{}}})",
       R"({"enum":{"enum":5}})"},
      {R"({"definitions":{"a%":{"type":"string"}},"properties":{"x":{"$ref":"#/definitions/a%25"}}})", std::nullopt,
       R"({"x":"text"})", R"({"x":5})"},
      {R"({"id":"x","properties":{"a":{"$ref":"#/definitions/s"}},"definitions":{"s":{"type":"string"}}})",
       std::nullopt, R"({"a":"text"})", R"({"a":5})"},
      // A relative "id" changes no reference: each still leads to its place in this document.
      {R"({"id":"x","type":"object","properties":{"a":{"$ref":"#"}}})", std::nullopt, R"({"a":{"a":{}}})",
       R"({"a":{"a":5}})"},
      {R"({"properties":{"a":{"id":"y","type":"object","properties":{"b":{"$ref":"#/properties/a"}}}}})",
       std::nullopt, R"({"a":{"b":{"b":{}}}})", R"({"a":{"b":5}})"},
      {R"({"id":"x","definitions":{"d":{"id":"y","type":"object","properties":{"n":{"$ref":"#/definitions/d"}}}},"$ref":"#/definitions/d"})",
       std::nullopt, R"({"n":{"n":{}}})", R"({"n":{"n":"s"}})"},
  };
  for (const Case& c : cases) {
    auto compiled = compile_json_schema(parsed(c.schema));
    if (c.refusal) {
      ASSERT_FALSE(compiled) << c.schema;
      EXPECT_EQ(compiled.error(), *c.refusal) << c.schema;
      continue;
    }
    ASSERT_TRUE(compiled) << c.schema << ": " << compiled.error();
    EXPECT_EQ(first_schema_error(**compiled, parsed(c.good)), std::nullopt) << c.schema;
    EXPECT_THAT(first_schema_error(**compiled, parsed(c.bad)), Optional(HasSubstr("Value type not permitted")))
        << c.schema;
  }
}

// A schema can make valijson read one part once per reference text and once per scope, and
// nest checks inside one another: both are bounded, and a document that would go deeper than
// the checks may is refused with a message.
TEST(JsonSchema, ReadingAndCheckingAreBounded) {
  // 150 definitions, each nesting the next: 300 levels of valijson's reading.
  std::string chain = R"({"definitions":{)";
  for (int n = 0; n < 150; ++n)
    chain += fmt::format(R"("d{}":{{"properties":{{"x":{{"$ref":"#/definitions/d{}"}}}}}},)", n, n + 1);
  chain += R"("d150":{"type":"string"}},"$ref":"#/definitions/d0"})";
  auto too_deep = compile_json_schema(parsed(chain));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "the schema nests more than 200 schemas inside one another");

  // One part of 200 schemas read again through each of 600 reference texts (empty steps and
  // %-escapes name the same place).
  std::string copies = R"({"definitions":{"big":{"properties":{)";
  for (int n = 0; n < 200; ++n) copies += fmt::format(R"("p{}":{{"type":"string"}},)", n);
  copies += R"("last":{}}}},"properties":{)";
  const std::string_view spellings[] = {"big", "%62ig", "b%69g"};
  for (int n = 0; n < 600; ++n)
    copies += fmt::format(R"("c{}":{{"$ref":"#/definitions{}/{}"}},)", n, std::string(n % 200, '/'), spellings[n / 200]);
  copies += R"("last":{}}})";
  auto too_many = compile_json_schema(parsed(copies));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "reading the schema takes more than 100000 schemas");

  auto long_pointer = compile_json_schema(parsed(R"({"$ref":"#)" + std::string(300, '/') + R"(x"})"));
  ASSERT_FALSE(long_pointer);
  EXPECT_THAT(long_pointer.error(), HasSubstr("takes more than 256 steps"));

  // Every level of the data goes through a chain of 60 same-value checks.
  std::string wide = R"({"definitions":{)";
  for (int n = 0; n < 60; ++n) wide += fmt::format(R"("d{}":{{"allOf":[{{"$ref":"#/definitions/d{}"}}]}},)", n, n + 1);
  wide += R"("d60":{"properties":{"a":{"$ref":"#"}}}},"$ref":"#/definitions/d0"})";
  auto checked = compile_json_schema(parsed(wide));
  ASSERT_TRUE(checked) << checked.error();
  auto nested = [](int levels) {
    std::string text;
    for (int n = 0; n < levels; ++n) text += R"({"a":)";
    text += "1";
    for (int n = 0; n < levels; ++n) text += "}";
    return text;
  };
  EXPECT_EQ(first_schema_error(**checked, parsed(nested(10))), std::nullopt);
  auto refused = first_schema_error(**checked, parsed(nested(50)));
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("too deep to check against its schema"));
}

// Subschemas that each apply another one twice make the checks of one value double at every
// step: such a schema is refused at load, and one whose checks double at every level of the
// data refuses data that would take too many.
TEST(JsonSchema, ChecksThatMultiplyAreBounded) {
  std::string doubling = R"({"definitions":{)";
  for (int n = 0; n < 30; ++n)
    doubling += fmt::format(R"("d{0}":{{"if":{{"$ref":"#/definitions/d{1}"}},"then":{{"$ref":"#/definitions/d{1}"}}}},)", n, n + 1);
  doubling += R"("d30":{"type":"string"}},"$ref":"#/definitions/d0"})";
  auto refused = compile_json_schema(parsed(doubling));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "checking one value against the schema takes more than 1000000 checks");

  auto per_level = compile_json_schema(parsed(R"({"properties":{"a":{"allOf":[{"$ref":"#"},{"$ref":"#"}]}}})"));
  ASSERT_TRUE(per_level) << per_level.error();
  auto nested = [](int levels) {
    std::string text;
    for (int n = 0; n < levels; ++n) text += R"({"a":)";
    text += "{}";
    for (int n = 0; n < levels; ++n) text += "}";
    return text;
  };
  EXPECT_EQ(first_schema_error(**per_level, parsed(nested(8))), std::nullopt);
  EXPECT_EQ(first_schema_error(**per_level, parsed(nested(40))),
            "checking the data against its schema would take more than 1000000 checks");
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

// A format applies to strings only; a date is read by its grammar.
TEST(JsonSchema, FormatsApplyToStringsOnly) {
  auto date = compile_json_schema(parsed(R"({"format":"date"})"));
  ASSERT_TRUE(date) << date.error();
  EXPECT_FALSE(first_schema_error(**date, parsed(R"({"a":1})")));
  EXPECT_FALSE(first_schema_error(**date, parsed("5")));
  EXPECT_FALSE(first_schema_error(**date, parsed(R"("2024-02-29")")));
  EXPECT_THAT(first_schema_error(**date, parsed(R"("2024-02-30")")), Optional(HasSubstr("valid date")));
}

// A schema with a relative "id" that refers back to itself loads (valijson once read a new copy
// of it on every pass, until the nesting bound refused it).
TEST(JsonSchema, ASchemaWithARelativeIdReferringToItselfLoads) {
  auto compiled = compile_json_schema(parsed(R"({"id":"x","properties":{"a":{"$ref":"#"}}})"));
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ(first_schema_error(**compiled, parsed(R"({"a":{"a":{"a":1}}})")), std::nullopt);
}

// ECMAScript patterns that the former reading refused load, wherever a schema holds them, and
// check what they say.
TEST(JsonSchema, EveryEcmaScriptPatternLoads) {
  for (std::string_view pattern : {"", "[]+", "^x[]*$", "[--]", "(?<a_b>x)", R"(\\k<n>(?<n>a))", "^[a-z--b]$"}) {
    const std::string quoted = fmt::format(R"("{}")", pattern);
    for (const std::string& schema : {fmt::format(R"({{"pattern":{}}})", quoted),
                                      fmt::format(R"({{"patternProperties":{{{}:{{"type":"string"}}}}}})", quoted),
                                      fmt::format(R"({{"propertyNames":{{"pattern":{}}}}})", quoted)}) {
      auto compiled = compile_json_schema(parsed(schema));
      EXPECT_TRUE(compiled) << schema << ": " << compiled.error();
    }
  }
  auto range = compile_json_schema(parsed(R"({"patternProperties":{"^[a-z--b]$":{"type":"string"}}})"));
  ASSERT_TRUE(range) << range.error();
  EXPECT_THAT(first_schema_error(**range, parsed(R"({"b":1})")), Optional(HasSubstr("/b")));
  auto reference = compile_json_schema(parsed(R"({"pattern":"^(a)?\\1b$"})"));
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(first_schema_error(**reference, parsed(R"("b")")), std::nullopt);
  // One the server cannot match as ECMAScript does is refused at load, and says why.
  auto behind = compile_json_schema(parsed(R"({"properties":{"a":{"pattern":"(?<=a+)b"}}})"));
  ASSERT_FALSE(behind);
  EXPECT_THAT(behind.error(), HasSubstr("cannot match: it looks behind by a length that is not fixed"));
}

// A pattern is read with its schema: one that is no regular expression fails the schema.
TEST(JsonSchema, PatternsAreReadWithTheSchema) {
  for (std::string_view schema : {R"({"pattern":"(("})", R"({"patternProperties":{"((":{}}})",
                                  R"({"properties":{"a":{"propertyNames":{"pattern":"[x"}}}})"}) {
    auto compiled = compile_json_schema(parsed(schema));
    ASSERT_FALSE(compiled) << schema;
    EXPECT_THAT(compiled.error(), HasSubstr("is not a regular expression")) << schema;
  }
  auto fine = compile_json_schema(parsed(R"({"patternProperties":{"^x-":{"type":"number"}},"pattern":"^a"})"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_FALSE(first_schema_error(**fine, parsed(R"({"x-a":1,"y":"s"})")));
  EXPECT_THAT(first_schema_error(**fine, parsed(R"({"x-a":"s"})")), Optional(HasSubstr("/x-a")));
  EXPECT_FALSE(first_schema_error(**fine, parsed(R"("abc")")));
  EXPECT_TRUE(first_schema_error(**fine, parsed(R"("bc")")));
}

// No string overflows the stack, and a pattern that would backtrack for ages refuses the
// data after a moment, wherever it is met; under "not" too, where a miss would pass.
TEST(JsonSchema, StringsAreCheckedWithinBounds) {
  const std::string long_run = '"' + std::string(200'000, 'a') + '"';
  auto alternation = compile_json_schema(parsed(R"({"pattern":"^(a|b)*$"})"));
  ASSERT_TRUE(alternation) << alternation.error();
  EXPECT_FALSE(first_schema_error(**alternation, parsed(long_run)));
  auto date = compile_json_schema(parsed(R"({"format":"date"})"));
  ASSERT_TRUE(date) << date.error();
  EXPECT_FALSE(first_schema_error(**date, parsed('"' + std::string(200'000, '1') + "-01-01\"")));

  const std::string slow = std::string(40, 'a') + "b";
  struct Case {
    std::string schema, data;
  };
  const Case cases[] = {
      {R"({"pattern":"^(a+)+$"})", '"' + slow + '"'},
      {R"({"not":{"pattern":"^(a+)+$"}})", '"' + slow + '"'},
      {R"({"patternProperties":{"^(a+)+$":{}}})", "{\"" + slow + "\":1}"},
      {R"({"propertyNames":{"pattern":"^(a+)+$"}})", "{\"" + slow + "\":1}"},
  };
  for (const auto& [schema, data] : cases) {
    auto compiled = compile_json_schema(parsed(schema));
    ASSERT_TRUE(compiled) << compiled.error();
    EXPECT_THAT(first_schema_error(**compiled, parsed(data)), Optional(HasSubstr("takes too long"))) << schema;
  }
}

// An integer "multipleOf" divides exactly: a fraction is no multiple, and a number past the
// 64-bit range is divided as it is.
TEST(JsonSchema, IntegerMultiplesAreExact) {
  struct Case {
    std::string_view schema, data;
    bool multiple;
  };
  const Case cases[] = {
      {R"({"multipleOf":5})", "10", true},
      {R"({"multipleOf":5})", "-15", true},
      {R"({"multipleOf":5})", "10.0", true},
      {R"({"multipleOf":5})", "10.5", false},
      {R"({"multipleOf":5})", "12", false},
      {R"({"multipleOf":4})", "1180591620717411303424", true},  // 2^70
      {R"({"multipleOf":3})", "1180591620717411303424", false},
      {R"({"multipleOf":5})", R"("10")", true},  // not a number: nothing to check
  };
  for (const auto& [schema, data, multiple] : cases) {
    auto compiled = compile_json_schema(parsed(schema));
    ASSERT_TRUE(compiled) << compiled.error();
    EXPECT_EQ(first_schema_error(**compiled, parsed(data)).has_value(), !multiple) << schema << " " << data;
  }
}

// valijson divides by "multipleOf" as an integer: zero would stop the process at the first
// check, so it is refused at load, as is any value not greater than 0, wherever it is read.
TEST(JsonSchema, MultipleOfMustBeGreaterThanZero) {
  for (std::string_view schema : {R"({"multipleOf":0})", R"({"multipleOf":"0"})", R"({"multipleOf":-1})",
                                  R"({"multipleOf":0.0})", R"({"properties":{"a":{"multipleOf":0}}})",
                                  R"({"definitions":{"z":{"multipleOf":0}},"items":{"$ref":"#/definitions/z"}})"}) {
    auto compiled = compile_json_schema(parsed(schema));
    ASSERT_FALSE(compiled) << schema;
    EXPECT_EQ(compiled.error(), R"("multipleOf" must be a number greater than 0)") << schema;
  }
  // Where valijson does not read it (data, an unused definition), it is no schema.
  auto data = compile_json_schema(parsed(R"({"default":{"multipleOf":0},"definitions":{"z":{"multipleOf":0}},"multipleOf":2})"));
  ASSERT_TRUE(data) << data.error();
  EXPECT_FALSE(first_schema_error(**data, parsed("4")));
  EXPECT_TRUE(first_schema_error(**data, parsed("5")));
}

TEST(JsonSchema, BadSchemasFailToCompile) {
  for (std::string_view schema : {R"({"type":5})", R"({"$ref":"https://example.com/a.json"})", R"({"required":"name"})"}) {
    auto compiled = compile_json_schema(parsed(schema));
    EXPECT_FALSE(compiled) << schema;
  }
}

}  // namespace
}  // namespace kestu::server
