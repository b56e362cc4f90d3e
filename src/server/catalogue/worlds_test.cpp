/*
 * Pins down the rule for world titles, the exact JSON text of world rows, list entries and
 * members, and the two shapes a new world's body may take. Writers are compared as whole strings,
 * so member order, nulls and escaping count as much as the values. The row test and the list test
 * start from the same sample world, which shows that a list entry is the row's text with members
 * added at its end.
 */
#include "server/catalogue/worlds.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

TEST(WorldTitle, TrimmedAndCountedInCharacters) {
  // Each é is two bytes in UTF-8, so this title is 100 characters but 200 bytes. It passes only if
  // the limit counts characters, and one more é must be refused.
  std::string hundred_e_acute;
  for (int i = 0; i < 100; ++i) hundred_e_acute += "\xc3\xa9";
  struct Case {
    std::string title;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"  Greyhawk \t", "Greyhawk"},
      {"\xe2\x80\x83Wide space\xe3\x80\x80", "Wide space"},  // em space and ideographic space
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::nullopt},
      {hundred_e_acute, hundred_e_acute},
      {hundred_e_acute + "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto title = checked_world_title(c.title);
    if (c.stored) {
      ASSERT_TRUE(title) << c.title;
      EXPECT_EQ(*title, *c.stored);
    } else {
      ASSERT_FALSE(title) << c.title;
      EXPECT_EQ(title.error().status, 400);
      EXPECT_EQ(title.error().message, "title must be 1–100 characters");
    }
  }
}

// The quotes in the title exercise JSON escaping. The optional members stay unset, so each caller
// sees the row's defaults until it fills them in.
WorldRow sample_world() {
  WorldRow world;
  world.id = "AbCdEfGh12345678";
  world.title = "Keep \"on\" the Borderlands";
  world.system = "dnd5e";
  world.created = 1700000000;
  return world;
}

TEST(WorldRowText, MembersInOrderWithNullsAndOptionalContent) {
  WorldRow world = sample_world();
  EXPECT_EQ(world_row_text(world),
            R"({"id":"AbCdEfGh12345678","title":"Keep \"on\" the Borderlands","system":"dnd5e",)"
            R"("created":1700000000,"last_played":null,"archived":false,"branch_of":null})");
  // Unset, `last_played` and `branch_of` were written as null while `content` was left out
  // altogether. Once set, even an empty content record appears, with an empty `packs` object.
  world.last_played = 1700000100;
  world.archived = true;
  world.branch_of = "Parent0000000000";
  world.content = WorldContent{};
  EXPECT_EQ(world_row_text(world),
            R"({"id":"AbCdEfGh12345678","title":"Keep \"on\" the Borderlands","system":"dnd5e",)"
            R"("created":1700000000,"last_played":1700000100,"archived":true,"branch_of":"Parent0000000000",)"
            R"("content":{"packs":{}}})");
}

TEST(WorldListText, AddsActiveAndPlayers) {
  EXPECT_EQ(world_list_text({}), "[]");
  EXPECT_EQ(world_list_text({WorldListEntry{sample_world(), true, 3}}),
            R"([{"id":"AbCdEfGh12345678","title":"Keep \"on\" the Borderlands","system":"dnd5e",)"
            R"("created":1700000000,"last_played":null,"archived":false,"branch_of":null,"active":true,"players":3}])");
}

TEST(MemberListText, IdNameRole) {
  std::vector<MemberRow> members = {{"UserA00000000000", "Alice", Role::gm},
                                    {"UserB00000000000", "bob", Role::assistant_gm}};
  EXPECT_EQ(member_list_text(members), R"([{"id":"UserA00000000000","name":"Alice","role":"gm"},)"
                                       R"({"id":"UserB00000000000","name":"bob","role":"assistant_gm"}])");
  EXPECT_EQ(member_list_text({}), "[]");
}

TEST(NewWorldBody, ObjectAndArrayForms) {
  // A null `ruleset` reads as absent, and the unknown member `x` is ignored.
  auto full = json::read_text<NewWorld>(R"({"title":"T","system":"dnd5e","ruleset":null,"packs":["a"],"x":1})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_FALSE(full->ruleset);
  ASSERT_TRUE(full->packs);
  EXPECT_EQ(full->packs->size(), 1u);

  // Array values are matched by position, so two are enough: the title and system are required,
  // the remaining two stay unset.
  auto array = json::read_text<NewWorld>(R"(["T","generic"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->system, "generic");
  EXPECT_FALSE(array->packs);

  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  const Case refusals[] = {
      {R"({"system":"dnd5e"})", "missing field `title`"},
      {R"({"title":"T"})", "missing field `system`"},
      {R"({"title":"T","title":"U","system":"s"})", "duplicate field `title`"},
      {R"(["T"])", "invalid length 1, expected struct NewWorld with 4 elements"},
      {R"({"title":"T","system":"s","packs":"all"})", "invalid type"},
  };
  for (const auto& c : refusals) {
    auto body = json::read_text<NewWorld>(c.text);
    ASSERT_FALSE(body) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body.error().message.rfind(std::string(c.message_start), 0), 0u) << body.error().message;
  }
}

}  // namespace
}  // namespace kestu::server
