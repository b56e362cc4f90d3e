/*
 * Pins down what the rest of the program relies on in the built-in language table, then the
 * lookups, the loader's refusals and the made-up words drawn from that table. Lookup tests compare
 * addresses where a result must be the shared table's own entry and not an equal copy. The word
 * tests fix length, capitals, punctuation and repeatability, and leave the syllables themselves
 * open.
 */
#include "server/richtext/languages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/richtext/made_up_words.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

TEST(Languages, BuiltInTableKeepsItsInvariants) {
  const LanguageTable& table = language_table();
  ASSERT_EQ(table.languages.size(), 26u);
  EXPECT_EQ(table.scripts.size(), 13u);
  EXPECT_EQ(table.sounds.size(), 15u);
  EXPECT_TRUE(table.sounds.contains("plain"));
  std::size_t with_script = 0;
  for (const auto& language : table.languages) {
    if (language.script) {
      ++with_script;
      EXPECT_TRUE(table.scripts.contains(*language.script)) << language.id;
    }
    if (language.sounds) {
      EXPECT_TRUE(table.sounds.contains(*language.sounds)) << language.id;
    }
    // Only "common" may leave its sound set out; it then gets "plain", as the lookup test below
    // checks.
    if (language.id != "common") {
      EXPECT_TRUE(language.sounds) << language.id;
    }
  }
  EXPECT_EQ(with_script, 21u);
  for (const auto& [name, glyphs] : table.scripts) {
    EXPECT_EQ(glyphs.size(), 26u) << name;
    // The set drops duplicates, so a size of 26 means no two letters share a glyph.
    EXPECT_EQ(std::set<std::string>(glyphs.begin(), glyphs.end()).size(), 26u) << name;
  }
  for (const auto& [name, sounds] : table.sounds) {
    // build_word loops until a word is long enough; a non-empty vowel in each round is what
    // guarantees that the loop ends.
    EXPECT_FALSE(sounds.vowels.empty()) << name;
    for (const auto& part : sounds.onsets) EXPECT_TRUE(!part.empty() && part.size() <= 3) << name;
    for (const auto& part : sounds.vowels) EXPECT_TRUE(!part.empty() && part.size() <= 3) << name;
    for (const auto& part : sounds.codas) EXPECT_LE(part.size(), 3u) << name;
  }
}

TEST(Languages, Lookups) {
  EXPECT_EQ(find_language("  Elvish ")->id, "elvish");
  EXPECT_EQ(find_language("deep speech")->id, "deep");
  EXPECT_EQ(find_language("DEEP")->id, "deep");
  EXPECT_EQ(find_language("thieves' cant")->id, "cant");
  EXPECT_EQ(find_language(""), nullptr);
  EXPECT_EQ(find_language("Klingon"), nullptr);
  EXPECT_EQ(language_by_id("Elvish"), nullptr);
  EXPECT_EQ(&language_sounds("nowhere"), &language_table().sounds.at("plain"));
  EXPECT_EQ(&language_sounds("common"), &language_table().sounds.at("plain"));
  EXPECT_EQ(&language_sounds("elvish"), &language_table().sounds.at("elvish"));
  EXPECT_EQ(script_glyphs("nowhere"), nullptr);
}

TEST(Languages, LoadingRefusesMissingOrDoubledMembers) {
  // "sounds" is absent here; the next document has it twice.
  auto missing = load_language_table(R"({"languages":[],"scripts":{}})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("languages.json")) << missing.error();
  EXPECT_FALSE(load_language_table(R"({"languages":[],"scripts":{},"sounds":{},"sounds":{}})"));
  // Unknown members and a null script are accepted.
  EXPECT_TRUE(load_language_table(R"({"_about":1,"languages":[{"id":"a","label":"A","script":null}],"scripts":{},"sounds":{}})"));
}

TEST(Languages, OneTableForAllThreads) {
  std::vector<const LanguageTable*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own slot, so the
  // writes need no lock.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &language_table(); });
  for (auto& thread : threads) thread.join();
  for (const auto* table : seen) EXPECT_EQ(table, seen[0]);
}

TEST(MadeUpWords, KeepShapeAndVaryWithTheSeed) {
  EXPECT_EQ(made_up_words("", "elvish", 1), "");
  EXPECT_EQ(made_up_words(" ,.!? ", "halfling", 1), " ,.!? ");
  std::string greeting = made_up_words("Hello, friend!", "halfling", 7);
  std::size_t comma = greeting.find(", ");
  ASSERT_NE(comma, std::string::npos);
  EXPECT_TRUE(greeting.ends_with("!"));
  EXPECT_TRUE(greeting[0] >= 'A' && greeting[0] <= 'Z') << greeting;
  // Two past the comma is the first letter of the second word, and "friend" has no capital to
  // carry over.
  EXPECT_TRUE(greeting[comma + 2] >= 'a' && greeting[comma + 2] <= 'z') << greeting;
  EXPECT_EQ(made_up_words("Hello, friend!", "halfling", 7), greeting);
  std::string other = made_up_words("Hello, friend!", "halfling", 8);
  EXPECT_NE(other, greeting);
  // Rearranged, this says that the text from the comma on is equally long under both seeds.
  EXPECT_EQ(other.find(", "), other.size() - greeting.size() + comma);

  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    std::size_t one = made_up_words("a", "orcish", seed).size();
    EXPECT_TRUE(one >= 1 && one <= 3) << seed;
    std::size_t ten = made_up_words("abcdefghij", "orcish", seed).size();
    // Ten letters are built up to at least ten bytes and cut at eleven.
    EXPECT_TRUE(ten == 10 || ten == 11) << seed;
  }
  EXPECT_NE(made_up_words("1234", "common", 3), "1234");
  std::string runes = made_up_words("Dwarf", "dwarvish", 3);
  // Words in a script get no capital, so lowering changes nothing although "Dwarf" starts with
  // one. An apostrophe has no glyph and is written as it is.
  EXPECT_EQ(shared::to_lower(runes), runes);
  EXPECT_TRUE(runes.starts_with("\xE1\x9A") || runes.starts_with("\xE1\x9B") || runes.starts_with("'")) << runes;
  EXPECT_NE(made_up_words("Ελληνικά", "common", 3), "Ελληνικά");
}

}  // namespace
}  // namespace kestu::server
