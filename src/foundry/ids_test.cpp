/*
 * Checks id derivation, body stripping, ownership conversion, naming and counting, mostly with
 * tables of cases. Tests that need converter state build a fresh ConversionRun, so the counters
 * and id sets of one case cannot reach the next. The failure messages carry the case's name or
 * key, which tells the rows of a table apart.
 */
#include "foundry/ids.hpp"

#include <gtest/gtest.h>

#include "foundry/test_support.hpp"
#include "shared/ids.hpp"

namespace kestu::foundry {
namespace {

using json::Value;

TEST(Ids, StableIdIsExactAndAlwaysValid) {
  struct Case { std::string_view key, id; };
  const Case cases[] = {
      {"abc", "fwfOVoTKrIJqPezg"},
      {"", "Rg5ufGTgtyNWt6Lw"},
      {"foundry-settings", "g3gj0vyZeFWnsP4B"},
  };
  // The ids are compared with literal texts, so a change to the derivation fails here. Such a
  // change would give already converted data new ids on the next conversion.
  for (const auto& c : cases) EXPECT_EQ(stable_id(c.key), c.id) << c.key;
  for (std::string_view key : {"a.b", "\xff\xfe", "some rather long key with spaces and more"})
    EXPECT_TRUE(shared::is_valid_id(stable_id(key))) << key;
}

TEST(Ids, KeepOrDeriveAndMapDocumentId) {
  EXPECT_EQ(keep_or_derive_id("AbCdEfGh12345678"), "AbCdEfGh12345678");
  EXPECT_EQ(keep_or_derive_id("abc"), "fwfOVoTKrIJqPezg");
  // This key has 16 characters like the valid one above, but its last is a hyphen, so length alone
  // does not make an id valid.
  EXPECT_EQ(keep_or_derive_id("AbCdEfGh1234567-"), stable_id("AbCdEfGh1234567-"));

  struct Case {
    const char* name;
    std::string key;
    bool repeated;
    std::string id;
    std::uint64_t remapped;
  };
  const std::string parent = "ParentParent0001", child = "ChildChildChild1";
  const Case cases[] = {
      {"kept", parent + "." + child, false, child, 0},
      {"repeated", parent + "." + child, true, stable_id(parent + "." + child), 1},
      {"odd segment", parent + ".bad", false, stable_id("bad"), 0},
      {"ends with dot", parent + ".", false, stable_id(""), 0},
      {"no dot", child, false, child, 0},
  };
  // Only the repeated row raises remapped_ids. Deriving an id because the segment is not valid, as
  // for "bad", is not counted as a remap.
  for (const auto& c : cases) {
    testing::ConversionRun run;
    if (c.repeated) run.converter.repeated_ids.insert(child);
    EXPECT_EQ(map_document_id(run.converter, c.key), c.id) << c.name;
    EXPECT_EQ(run.converter.remapped_ids, c.remapped) << c.name;
  }
}

TEST(Ids, TopLevelIdGivesWayOnlyWhenTaken) {
  testing::ConversionRun run;
  const std::string shared_id = "SharedId00000001";
  EXPECT_EQ(top_level_id(run.converter, "actors", shared_id), shared_id);
  // The first call to top_level_id reserves nothing; only this emission makes the id taken, which
  // is why the same id gives way on the next call.
  emit_document(run.converter, DocKind::actor, shared_id, std::nullopt, std::nullopt, Value::object(), {});
  EXPECT_EQ(top_level_id(run.converter, "items", shared_id), stable_id("items!" + shared_id));
  EXPECT_EQ(run.converter.remapped_ids, 1u);
}

TEST(Ids, DocumentBodyDropsIdOwnershipAndIdLists) {
  struct Case { const char* name; std::string source, body; };
  const Case cases[] = {
      {"id lists", R"({"_id":"x","name":"n","items":["a","b"],"effects":[],"ownership":{"default":2}})",
       R"({"name":"n"})"},
      {"object lists stay", R"({"items":[{"a":1}],"pages":["p",1]})", R"({"items":[{"a":1}],"pages":["p",1]})"},
      {"other members stay", R"({"type":"npc","sort":5,"folder":null,"flags":{}})",
       R"({"flags":{},"folder":null,"sort":5,"type":"npc"})"},
      {"number", "7", "{}"},
      {"empty object", "{}", "{}"},
  };
  // The expected texts list members by name, not in source order: the row with type, sort, folder
  // and flags comes out as flags, folder, sort, type. The mixed array ["p",1] stays because one
  // element is not a text.
  for (const auto& c : cases) EXPECT_EQ(json::write(document_body(*json::parse(c.source))), c.body) << c.name;
}

TEST(Ids, ConvertOwnershipTakesWholeLevelsOfKnownUsers) {
  struct Case {
    const char* name;
    std::string source;
    AccessLevel default_level;
    std::map<std::string, AccessLevel, std::less<>> users;
  };
  using enum AccessLevel;
  const Case cases[] = {
      {"mapped user", R"({"ownership":{"default":2,"u1":3,"u2":1}})", observer, {{"acc1", owner}}},
      {"inherit", R"({"ownership":{"default":-1}})", none, {}},
      {"text level", R"({"ownership":{"default":"3"}})", none, {}},
      {"fraction", R"({"ownership":{"default":2.5}})", none, {}},
      {"float whole", R"({"ownership":{"default":3.0}})", none, {}},
      {"above owner", R"({"ownership":{"default":4}})", none, {}},
      {"no ownership", R"({"name":"x"})", none, {}},
      {"two users one account: last id wins", R"({"ownership":{"u1":1,"u3":2}})", none, {{"acc1", observer}}},
  };
  for (const auto& c : cases) {
    testing::ConversionRun run;
    // Both u1 and u3 lead to acc1, while u2 has no account. In the first row u2's level therefore
    // disappears, and in the last row u1 sets level 1 before u3 replaces it with 2, the observer
    // level.
    run.converter.users = {{"u1", "acc1"}, {"u3", "acc1"}};
    auto ownership = convert_ownership(run.converter, *json::parse(c.source));
    EXPECT_EQ(ownership.default_level, c.default_level) << c.name;
    EXPECT_EQ(ownership.users, c.users) << c.name;
  }
}

TEST(Ids, DocumentNameAndCounts) {
  // An empty name falls back to the `_id`; a name that is not a text, with no `_id` beside it,
  // gives an empty result.
  EXPECT_EQ(document_name(*json::parse(R"({"name":"","_id":"abc"})")), "abc");
  EXPECT_EQ(document_name(*json::parse(R"({"name":5})")), "");
  EXPECT_EQ(document_name(*json::parse(R"([1])")), "");
  testing::ConversionRun run;
  count_converted(run.converter, "scene");
  count_converted(run.converter, "actor");
  count_converted(run.converter, "scene");
  EXPECT_EQ(run.converter.report.converted, (std::map<std::string, std::uint64_t>{{"actor", 1}, {"scene", 2}}));
}

}  // namespace
}  // namespace kestu::foundry
