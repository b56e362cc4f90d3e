// Reading source texts: both forms, the part counts, and the first "{Type}.{id}" deciding.
#include <gtest/gtest.h>

#include "server/sources/source_ref.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::parse_json;

// The two ids have 16 characters; the cases cutting one to 15 or adding a "9" show that both
// shorter and longer ones are refused.
TEST(SourceRef, ParsesBothFormsAndNothingElse) {
  const std::string a = "Abcdefgh12345678", b = "Zyxwvuts87654321";
  struct Case {
    std::string text;
    std::optional<SourceRef> expected;
  };
  // The pair with "Type.bad" differs only in the case of "Spells". With the capital, position 2
  // qualifies with six parts left, and "bad" then fails as an id, so the answer is none. With
  // "spells", positions 2 to 5 are passed over and "Item" at 6 qualifies, so everything before it,
  // dots included, becomes the pack id. The "\xc3\x84tem" case shows that only ASCII capitals
  // start a type.
  const Case cases[] = {
      {"Adventure.keep." + a, AdventureRef{"keep", a}},
      {"Adventure.." + a, AdventureRef{"", a}},
      {"Adventure.keep." + a + ".x", std::nullopt},
      {"Adventure.keep." + a.substr(0, 15), std::nullopt},
      {"Adventure.keep." + a + "9", std::nullopt},
      {"Adventure." + a, std::nullopt},
      {"adventure.keep." + a, std::nullopt},
      {"Compendium.dnd5e.spells.Item." + a, CompendiumRef{"dnd5e.spells", a, a}},
      {"Compendium.dnd5e.spells.item." + a, std::nullopt},
      {"Compendium.world.monsters.Actor." + a + ".Item." + b, CompendiumRef{"world.monsters", a, b}},
      {"Compendium.world.monsters.Actor." + a + ".item." + b, CompendiumRef{"world.monsters", a, b}},
      {"Compendium.dnd5e.spells.Actor." + a + ".Item.notanid", std::nullopt},
      // The first qualifying position decides: "Spells" is followed by an id, so "Item" never is tried.
      {"Compendium.dnd5e.Spells." + a + ".Item." + b, CompendiumRef{"dnd5e", a, b}},
      // Once a position qualifies no later one is tried, though "Item.{b}" would qualify alone.
      {"Compendium.p.Spells." + a + ".Type.bad.Item." + b, std::nullopt},
      {"Compendium.p.spells." + a + ".Type.bad.Item." + b, CompendiumRef{"p.spells." + a + ".Type.bad", b, b}},
      {"Compendium..Item." + a, CompendiumRef{"", a, a}},
      {"Compendium.dnd5e.spells." + a, std::nullopt},
      {"Compendium.dnd5e.spells.Item." + a.substr(0, 15), std::nullopt},
      {"Compendium.dnd5e.spells.Item." + a + "9", std::nullopt},
      {"Compendium.dnd5e.spells.\xc3\x84tem." + a, std::nullopt},
      {"Compendium.Item." + a, std::nullopt},
      {"Compendium.a.b.c.Item." + a, CompendiumRef{"a.b.c", a, a}},
      {"Scene." + a, std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on a mismatch to tell which case failed, and EXPECT_EQ lets the remaining
  // cases run.
  for (const Case& c : cases) EXPECT_EQ(parse_source_ref(c.text), c.expected) << c.text;
}

TEST(SourceRef, SameSourceAndKeys) {
  const std::string a = "Abcdefgh12345678", b = "Zyxwvuts87654321";
  const SourceRef adventure_a = AdventureRef{"keep", a}, adventure_b = AdventureRef{"keep", b};
  const SourceRef other_pack = AdventureRef{"cave", a};
  // The embedded reference shares pack and top-level entry with entry_a but names another
  // innermost document. It therefore counts as the same source while its key is b, which keeps the
  // two questions apart.
  const SourceRef entry_a = CompendiumRef{"p", a, a}, embedded = CompendiumRef{"p", a, b};
  const SourceRef other_entry = CompendiumRef{"p", b, b};
  EXPECT_TRUE(same_source(adventure_a, adventure_b));
  EXPECT_FALSE(same_source(adventure_a, other_pack));
  EXPECT_TRUE(same_source(entry_a, embedded));
  EXPECT_FALSE(same_source(entry_a, other_entry));
  // Both sides hold the id a, yet differing forms are enough to make the sources differ.
  EXPECT_FALSE(same_source(adventure_a, entry_a));
  EXPECT_EQ(source_key(adventure_b), b);
  EXPECT_EQ(source_key(embedded), b);
}

TEST(SourceRef, ReadsTheMarkFromDocumentData) {
  const std::string a = "Abcdefgh12345678";
  EXPECT_EQ(own_source_ref(parse_json(R"({"_stats":{"compendiumSource":"Adventure.keep.)" + a + R"("}})")),
            SourceRef(AdventureRef{"keep", a}));
  // Data of the wrong shape must give none without throwing: a number as the source, a missing
  // member, a text in place of the _stats object, and an array as the whole document.
  for (const char* data : {R"({"_stats":{"compendiumSource":""}})", R"({"_stats":{"compendiumSource":5}})",
                           R"({"_stats":{}})", R"({"_stats":"x"})", "[]"})
    EXPECT_EQ(own_source_ref(parse_json(data)), std::nullopt) << data;
  EXPECT_TRUE(imported_from_adventure("keep", parse_json(R"({"_stats":{"compendiumSource":"Adventure.keep.)" + a + R"("}})")));
  // "kee" is a prefix of "keep", so this catches a comparison that matches only the beginning of
  // the pack id.
  EXPECT_FALSE(imported_from_adventure("kee", parse_json(R"({"_stats":{"compendiumSource":"Adventure.keep.)" + a + R"("}})")));

  struct Case {
    std::string data;
    std::optional<std::uint64_t> expected;
  };
  // The large stamp does not fit in 32 bits, so narrowing would show up here. 5.0 is refused
  // although its value is whole, because the JSON number is held as floating point.
  const Case stamps[] = {
      {R"({"_stats":{"importedAt":0}})", 0},
      {R"({"_stats":{"importedAt":1700000000000}})", 1700000000000},
      {R"({"_stats":{"importedAt":-1}})", std::nullopt},
      {R"({"_stats":{"importedAt":5.0}})", std::nullopt},
      {R"({"_stats":{"importedAt":"5"}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : stamps) EXPECT_EQ(imported_at(parse_json(c.data)), c.expected) << c.data;
}

}  // namespace
}  // namespace kestu::server
