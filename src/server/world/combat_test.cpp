/*
 * Checks turn order through the patch written as JSON text. Each case runs order_combatants by way
 * of `next` and compares the result with the text `turn` spells out, so member order and number
 * format count as well as values. The first test takes one set of four fighters through starts,
 * steps, wraps and odd combat data; the second covers ties, groups and defeated fighters.
 */
#include "server/world/combat.hpp"

#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

Document fighter(std::string_view stem, std::string_view data) { return doc(stem, DocKind::combatant, data, "combat"); }

// The list holds pointers into `fighters`, which must stay unchanged during the call. A missing
// patch becomes "none", which no written object can equal.
std::string next(const Document& combat, const std::vector<Document>& fighters, bool low_first, bool advance) {
  std::vector<const Document*> list;
  for (const Document& f : fighters) list.push_back(&f);
  auto patch = order_combatants(combat, list, low_first, advance);
  return patch ? json::write(*patch) : "none";
}

// `init` is passed as JSON text because the patch holds a double, written as 15.0 even when the
// fighter's data says 15, or null for no initiative.
std::string turn(int turn, int round, std::string_view stem, std::string_view init) {
  return R"({"current":")" + id16(stem) + R"(","init":)" + std::string(init) + R"(,"round":)" + std::to_string(round) +
         R"(,"turn":)" + std::to_string(turn) + "}";
}

TEST(CombatOrder, SortsByInitiativeThenNameThenId) {
  // 20, Al and Bo at 15, and one without initiative; listed in a scrambled order.
  const std::vector<Document> fighters = {
      fighter("none", R"({"name":"Zed"})"), fighter("bo", R"({"initiative":15,"name":"Bo"})"),
      fighter("twenty", R"({"initiative":20,"name":"Cy"})"), fighter("al", R"({"initiative":15.0,"name":"Al"})")};
  Document fresh = doc("combat", DocKind::combat);
  struct Case {
    const char* name;
    std::string data;
    bool low_first;
    bool advance;
    std::string expected;
  };
  // Combat data with a stored position. The stem need not belong to a fighter: "gone" stands for
  // one who has left.
  auto at = [](std::string_view stem, int round) {
    return R"({"current":")" + id16(stem) + R"(","round":)" + std::to_string(round) + "}";
  };
  // Highest first the turns are twenty, al, bo, none (0 to 3); lowest first they are al, bo,
  // twenty, none. So after bo comes index 3 in one direction and index 2 in the other.
  const Case cases[] = {
      {"start", "{}", false, true, turn(0, 1, "twenty", "20.0")},
      {"start going back", "{}", false, false, turn(0, 1, "twenty", "20.0")},
      {"low first start", "{}", true, true, turn(0, 1, "al", "15.0")},
      {"after 20 comes Al", at("twenty", 1), false, true, turn(1, 1, "al", "15.0")},
      {"after Al comes Bo", at("al", 1), false, true, turn(2, 1, "bo", "15.0")},
      {"after Bo the uninitiated", at("bo", 1), false, true, turn(3, 1, "none", "null")},
      {"last wraps to next round", at("none", 1), false, true, turn(0, 2, "twenty", "20.0")},
      {"low first: after Bo comes 20", at("bo", 4), true, true, turn(2, 4, "twenty", "20.0")},
      {"back from first in round 1", at("twenty", 1), false, false, turn(3, 1, "none", "null")},
      {"back from first in round 3", at("twenty", 3), false, false, turn(3, 2, "none", "null")},
      {"unknown current keeps round", at("gone", 5), false, true, turn(0, 5, "twenty", "20.0")},
      {"unknown current going back", at("gone", 5), false, false, turn(3, 5, "none", "null")},
      {"text round counts as 0", R"({"round":"7"})", false, true, turn(0, 1, "twenty", "20.0")},
      {"data not an object", "[]", false, false, turn(0, 1, "twenty", "20.0")},
  };
  for (const Case& c : cases) {
    Document combat = doc("combat", DocKind::combat, c.data);
    // The case name is printed on failure, since all cases share this line.
    EXPECT_EQ(next(combat, fighters, c.low_first, c.advance), c.expected) << c.name;
  }
  // With no turns the function returns before it reads the combat's data, so there is no patch
  // even for a fresh combat.
  EXPECT_EQ(next(fresh, {}, false, true), "none");
  EXPECT_EQ(next(fresh, {fighter("dead", R"({"defeated":true,"initiative":3})")}, false, true), "none");
}

TEST(CombatOrder, TiesGoByIdAndGroupsShareATurn) {
  // Listed with bbb first, so keeping the input order would not pass for ordering by id.
  const std::vector<Document> twins = {fighter("bbb", R"({"initiative":5,"name":"Same"})"),
                                       fighter("aaa", R"({"initiative":5,"name":"Same"})")};
  EXPECT_EQ(next(doc("combat", DocKind::combat), twins, false, true), turn(0, 1, "aaa", "5.0"));

  // Wolf C has the group but initiative 9 against 12, so it gets its own turn; the fighter named
  // Wolf D has the initiative but no group.
  const std::vector<Document> grouped = {
      fighter("wolfB", R"({"initiative":12,"name":"Wolf B","group":"wolves"})"),
      fighter("hero", R"({"initiative":14,"name":"Hero"})"),
      fighter("wolfA", R"({"initiative":12,"name":"Wolf A","group":"wolves"})"),
      fighter("wolfC", R"({"initiative":9,"name":"Wolf C","group":"wolves"})"),
      fighter("loner", R"({"initiative":12,"name":"Wolf D"})"),
      fighter("downed", R"({"initiative":13,"name":"Down","defeated":true})"),
  };
  // Turns: hero, [Wolf A, Wolf B], Wolf D, Wolf C. Naming the second wolf finds their turn.
  auto combat_at = [](std::string_view stem) {
    // A round other than 0 keeps an unknown current from being taken for a combat that has not
    // started.
    return doc("combat", DocKind::combat, R"({"current":")" + id16(stem) + R"(","round":2})");
  };
  EXPECT_EQ(next(combat_at("hero"), grouped, false, true), turn(1, 2, "wolfA", "12.0"));
  // wolfB is second in turn 1, so the next is turn 2, not its own leader again.
  EXPECT_EQ(next(combat_at("wolfB"), grouped, false, true), turn(2, 2, "loner", "12.0"));
  EXPECT_EQ(next(combat_at("loner"), grouped, false, true), turn(3, 2, "wolfC", "9.0"));
  // The current fighter was defeated since: advancing starts the round's order again.
  EXPECT_EQ(next(combat_at("downed"), grouped, false, true), turn(0, 2, "hero", "14.0"));
}

}  // namespace
}  // namespace kestu::server
