// Which packs a world offers and to whom, as one table over the facts that decide it, on a real
// server database.
#include "server/db/server_db.hpp"
#include "server/packs/visibility.hpp"
#include "server/systems/pack_rows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Lists only the spells pack as takeable, so the cases can set it against packs that are open to
// players but not takeable.
Manifest dnd5e_manifest() {
  Manifest manifest;
  manifest.id = "dnd5e";
  manifest.takeable = {"dnd5e.spells"};
  return manifest;
}

// Fills in only the facts that visibility depends on: id, system, owning world and `players`. The
// other columns hold fixed values that no expectation looks at.
PackRow pack_row(std::string id, std::optional<std::string> system, std::optional<std::string> world, bool players) {
  return PackRow{.id = std::move(id),
                 .label = "L",
                 .kind = "Item",
                 .system = std::move(system),
                 .world_id = std::move(world),
                 .source = "Built-in",
                 .entries = 1,
                 .players = players,
                 .imported = 1};
}

// Saved choices without a ruleset. An empty map still counts as saved, which is different from a
// world that has no choices at all.
WorldContent saved(std::map<std::string, PackChoice> packs) { return WorldContent{std::nullopt, std::move(packs)}; }

TEST(PackVisibility, EffectiveChoiceByWorldRowAndSavedChoices) {
  const Manifest manifest = dnd5e_manifest();
  // `expected` is what `effective_pack_choice` must give, `listed` and `is_new` what `world_packs`
  // must show. They are separate because a pack can be hidden from members and still be offered to
  // the GM, as in "saved turned off".
  struct Case {
    const char* what;
    std::string world_system;
    std::optional<std::string> branch_of;
    std::optional<WorldContent> content;
    PackRow pack;
    bool with_manifest;
    std::optional<PackChoice> expected;  // none: hidden
    bool listed;                         // offered by world_packs at all
    bool is_new;
  };
  using C = PackChoice;
  // `C{on, browse, take}` gives a choice in that order, and `{}` stands for an absent branch,
  // content, system or world. Every case is judged for a world with id `W`, so a pack of world `V`
  // never fits, not even when the world's system is generic.
  const Case cases[] = {
      {"same system, no saved choices", "dnd5e", {}, {}, pack_row("dnd5e.spells", "dnd5e", {}, true), true, C{true, true, true}, true, false},
      {"players false", "dnd5e", {}, {}, pack_row("dnd5e.monsters", "dnd5e", {}, false), true, C{true, false, false}, true, false},
      {"takeable only with the manifest", "dnd5e", {}, {}, pack_row("dnd5e.spells", "dnd5e", {}, true), false, C{true, true, false}, true, false},
      {"not takeable", "dnd5e", {}, {}, pack_row("dnd5e.items", "dnd5e", {}, true), true, C{true, true, false}, true, false},
      {"a pack of no system", "dnd5e", {}, {}, pack_row("any", std::nullopt, {}, true), true, C{true, true, false}, true, false},
      {"another system", "pf2e", {}, {}, pack_row("dnd5e.items", "dnd5e", {}, true), false, std::nullopt, false, false},
      {"generic sees every system", "generic", {}, {}, pack_row("dnd5e.items", "dnd5e", {}, true), false, C{true, true, false}, true, false},
      {"the world's own pack", "pf2e", {}, {}, pack_row("world.W.x", "dnd5e", "W", false), false, C{true, false, false}, true, false},
      {"own pack in a branch", "pf2e", "W", {}, pack_row("world.W.x", std::nullopt, "W", true), false, C{true, true, false}, true, false},
      {"another world's pack", "generic", {}, {}, pack_row("world.V.x", std::nullopt, "V", true), false, std::nullopt, false, false},
      {"saved with the pack", "dnd5e", {}, saved({{"dnd5e.items", C{true, false, true}}}), pack_row("dnd5e.items", "dnd5e", {}, true), true, C{true, false, true}, true, false},
      {"saved without the pack", "dnd5e", {}, saved({}), pack_row("dnd5e.items", "dnd5e", {}, true), true, std::nullopt, true, true},
      {"saved without the world's own pack", "dnd5e", {}, saved({}), pack_row("world.W.x", std::nullopt, "W", true), true, C{true, true, false}, true, false},
      {"saved turned off", "dnd5e", {}, saved({{"dnd5e.items", C{false, true, true}}}), pack_row("dnd5e.items", "dnd5e", {}, true), true, std::nullopt, true, false},
  };
  // The process id keeps test runs going on at the same time out of each other's folder, and the
  // removal clears what an earlier run with the same id left.
  const fs::path data = fs::temp_directory_path() / ("kestu-visibility-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  for (const auto& each : cases) {
    WorldRow world{"W", "World", each.world_system, 0, std::nullopt, false, each.branch_of, each.content};
    const Manifest* used = each.with_manifest ? &manifest : nullptr;
    auto choice = effective_pack_choice(used, world, each.pack);
    // Fatal on a mismatch, because the comparisons below read both optionals once `choice` holds a
    // value.
    ASSERT_EQ(choice.has_value(), each.expected.has_value()) << each.what;
    if (choice) {
      EXPECT_EQ(choice->on, each.expected->on) << each.what;
      EXPECT_EQ(choice->browse, each.expected->browse) << each.what;
      EXPECT_EQ(choice->take, each.expected->take) << each.what;
    }

    auto db = open_server_database(data);
    ASSERT_TRUE(db) << db.error().message;
    // Each case reopens the same database, so the packs of the case before, and those a new
    // database may start with, are cleared. The list can then hold at most the one pack under
    // test.
    ASSERT_TRUE(execute(*db, "DELETE FROM packs"));
    if (each.pack.world_id) {
      // The pack's owning world gets a row before the pack is stored. World rows aren't cleared
      // between cases, so `W` may already be there, and the insert has to put up with that.
      ASSERT_TRUE(execute(*db, "INSERT OR IGNORE INTO worlds (id, title, system, created) VALUES (?1, 't', 'generic', 0)",
                          *each.pack.world_id));
    }
    ASSERT_TRUE(upsert_pack(*db, each.pack)) << each.what;
    auto offer = world_packs(*db, used, world);
    ASSERT_TRUE(offer) << each.what;
    EXPECT_EQ(offer->legacy, !each.content) << each.what;
    ASSERT_EQ(offer->packs.size(), each.listed ? 1u : 0u) << each.what;
    if (each.listed) {
      EXPECT_EQ(offer->packs[0].is_new, each.is_new) << each.what;
      // Ties the two functions together: the listed pack is on exactly when
      // `effective_pack_choice` gives a choice. For "saved without the pack" both say hidden,
      // though the pack is still listed.
      EXPECT_EQ(offer->packs[0].choice.on, choice.has_value()) << each.what;
    }
  }
  fs::remove_all(data);
}

TEST(PackVisibility, FoundryIdsOfWorldPacks) {
  EXPECT_EQ(foundry_pack_id(pack_row("world.W.monsters", std::nullopt, "W", true)), "world.monsters");
  // The id names world `V` but the row belongs to `W`, so nothing is cut out: the prefix is built
  // from the row's world, not read from the id.
  EXPECT_EQ(foundry_pack_id(pack_row("world.V.monsters", std::nullopt, "W", true)), "world.V.monsters");
  EXPECT_EQ(foundry_pack_id(pack_row("dnd5e.spells", "dnd5e", {}, true)), "dnd5e.spells");
}

}  // namespace
}  // namespace kestu::server
