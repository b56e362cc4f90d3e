/*
 * Checks how a world's default content choices are decided and written as JSON. A small manifest
 * with four rulesets feeds the ruleset, offer and default-choice tests, so changing its pack lists
 * shifts their expected values. The rules are first tried alone in tables, then together through
 * the offers built from a list of pack rows. The last test compares whole JSON strings, so member
 * order and the treatment of absent values count as part of the format.
 */
#include "server/systems/world_content.hpp"
#include "server/db/world_content_record.hpp"
#include "server/systems/pack_rows.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// Each ruleset covers one case: "first" and "second" claim packs the other lacks, "all" holds the
// wildcard, and "odd" holds near misses of it. The order matters too, because "first" is the
// default when no ruleset is asked for. Only sys.items is takeable.
Manifest manifest_with_rulesets() {
  auto manifest = read_manifest(R"({"id":"sys","title":"Sys","takeable":["sys.items"],"rulesets":[
    {"id":"first","label":"First","packs":["sys.items","sys.only-first"]},
    {"id":"second","label":"Second","packs":["sys.only-second"]},
    {"id":"all","label":"All","packs":["*"]},
    {"id":"odd","label":"Odd","packs":["**"," *"]}]})");
  EXPECT_TRUE(manifest) << manifest.error().message;
  return *manifest;
}

TEST(SystemAccepts, Table) {
  const Manifest manifest = manifest_with_rulesets();
  const Manifest without_rulesets = *read_manifest(R"({"id":"plain","title":"Plain"})");
  struct Case {
    const Manifest* manifest;
    std::optional<std::string> ruleset;
    std::string pack;
    bool on;
  };
  // A pack is refused only when the chosen ruleset omits it and another one lists it. With
  // "second", sys.only-first is off because "first" claims it, while sys.unlisted is on because no
  // ruleset names it.
  const Case cases[] = {
      {&manifest, std::nullopt, "sys.only-second", true},
      {&without_rulesets, "first", "anything", true},
      {&manifest, "unknown", "sys.only-second", true},
      {&manifest, "", "sys.only-second", true},  // the empty text is an unknown ruleset
      {&manifest, "first", "sys.only-first", true},
      {&manifest, "first", "sys.only-second", false},
      {&manifest, "second", "sys.only-first", false},
      {&manifest, "second", "sys.unlisted", true},
      {&manifest, "all", "sys.only-first", true},
      {&manifest, "all", "sys.only-second", true},
      {&manifest, "odd", "sys.only-first", false},  // "**" and " *" are ordinary ids
      {&manifest, "odd", "**", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(system_accepts(*c.manifest, c.ruleset, c.pack), c.on) << c.ruleset.value_or("(none)") << " " << c.pack;
}

TEST(PackFitsWorld, Table) {
  WorldRow main_world;
  main_world.id = "MainWorld0000000";
  main_world.system = "dnd5e";
  WorldRow branch = main_world;
  branch.id = "Branch0000000000";
  branch.branch_of = main_world.id;
  // Copied from the main world rather than the branch, so it has no branch link, and a pack owned
  // by the main world must not fit it even though its system is generic.
  WorldRow generic = main_world;
  generic.id = "Generic000000000";
  generic.system = "generic";

  auto pack = [](std::optional<std::string> system, std::optional<std::string> world) {
    PackRow row;
    row.id = "p";
    row.system = std::move(system);
    row.world_id = std::move(world);
    return row;
  };
  struct Case {
    PackRow pack;
    const WorldRow* world;
    bool fits;
  };
  // Ownership by a world is as binding as the system: in the last case the system matches, yet the
  // pack belongs to a different world and is refused.
  const Case cases[] = {
      {pack(std::nullopt, std::nullopt), &main_world, true},
      {pack("dnd5e", std::nullopt), &main_world, true},
      {pack("other", std::nullopt), &main_world, false},
      {pack("other", std::nullopt), &generic, true},
      {pack(std::nullopt, "MainWorld0000000"), &main_world, true},
      {pack(std::nullopt, "MainWorld0000000"), &branch, true},
      {pack(std::nullopt, "MainWorld0000000"), &generic, false},
      {pack("dnd5e", "SomeOtherWorld00"), &main_world, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pack_fits_world(c.pack, *c.world), c.fits)
        << c.pack.system.value_or("-") << "/" << c.pack.world_id.value_or("-") << " in " << c.world->id;
}

// The group is left unset, so a test that needs one sets it afterwards.
PackRow pack_row(std::string id, std::optional<std::string> system, bool players,
                 std::optional<std::string> world = std::nullopt) {
  PackRow row;
  row.id = std::move(id);
  row.label = "Label";
  row.kind = "Item";
  row.system = std::move(system);
  row.world_id = std::move(world);
  row.source = "Built-in";
  row.entries = 3;
  row.players = players;
  row.imported = 1700000000;
  return row;
}

TEST(DefaultPackOffers, ChoicesFollowRulesetPlayersAndTakeable) {
  GameSystem system;
  system.manifest = manifest_with_rulesets();
  const std::vector<PackRow> rows = {
      pack_row("sys.items", "sys", true),          pack_row("sys.only-second", "sys", true),
      pack_row("sys.only-first", "sys", false),    pack_row("other.items", "other", true),
      pack_row("world.pack", std::nullopt, true, "SomeWorld0000000"), pack_row("loose", std::nullopt, true),
  };
  auto offers = default_pack_offers(system, offered_ruleset(system.manifest, std::nullopt), rows);
  // Six rows give four offers: other.items names another system and world.pack belongs to a world.
  // The rest keep their row order, which the indexes below rely on.
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[0].pack.id, "sys.items");
  EXPECT_TRUE(offers[0].choice.on);
  EXPECT_TRUE(offers[0].choice.browse);
  EXPECT_TRUE(offers[0].choice.take);
  EXPECT_EQ(offers[1].pack.id, "sys.only-second");
  EXPECT_FALSE(offers[1].choice.on);  // the first ruleset decides
  // Browse follows the row's players flag and not the ruleset, so a pack that is off can still be
  // browsable.
  EXPECT_TRUE(offers[1].choice.browse);
  EXPECT_FALSE(offers[1].choice.take);  // not takeable
  EXPECT_EQ(offers[2].pack.id, "sys.only-first");
  EXPECT_FALSE(offers[2].choice.browse);
  EXPECT_FALSE(offers[2].choice.take);
  EXPECT_EQ(offers[3].pack.id, "loose");
  EXPECT_TRUE(offers[3].choice.on);

  // A requested pack list decides `on` by itself.
  auto chosen = default_pack_choice(system.manifest, "first", rows[0], std::vector<std::string>{});
  // An empty list is still a list, so it turns off sys.items although "first" names it. Take is
  // unaffected, since it does not depend on `on`.
  EXPECT_FALSE(chosen.on);
  EXPECT_TRUE(chosen.take);

  GameSystem generic = fallback_generic_system();
  EXPECT_EQ(default_pack_offers(generic, std::nullopt, rows).size(), 5u);  // every system's packs, no world's
  EXPECT_TRUE(default_pack_offers(system, std::nullopt, {}).empty());
}

TEST(OfferedRuleset, AskedThenFirstThenNone) {
  const Manifest manifest = manifest_with_rulesets();
  EXPECT_EQ(offered_ruleset(manifest, std::nullopt), "first");
  // An unknown ruleset is passed through rather than replaced by the first one; system_accepts
  // then turns every pack on for it.
  EXPECT_EQ(offered_ruleset(manifest, std::string("nope")), "nope");
  EXPECT_EQ(offered_ruleset(*read_manifest(R"({"id":"p","title":"P"})"), std::nullopt), std::nullopt);
}

TEST(ContentWriters, ExactText) {
  WorldContent content;
  content.ruleset = "first";
  content.packs["b.pack"] = PackChoice{true, false, false};
  content.packs["a.pack"] = PackChoice{false, true, true};
  // The packs come out sorted by id, not in the order they were added: b.pack went in first but
  // a.pack is written first.
  EXPECT_EQ(json::to_text(content), R"({"ruleset":"first","packs":{"a.pack":{"on":false,"browse":true,"take":true},)"
                                     R"("b.pack":{"on":true,"browse":false,"take":false}}})");
  // An unset ruleset is left out altogether, whereas a pack row writes its absent world as null.
  EXPECT_EQ(json::to_text(WorldContent{}), R"({"packs":{}})");

  std::string choices;
  json::Writer choice_writer{choices};
  PackOffer offer{pack_row("sys.items", "sys", true), PackChoice{true, true, false}, false};
  offer.pack.grp = "SRD";
  write_pack_choices(choice_writer, {offer});
  EXPECT_EQ(choices, R"([{"id":"sys.items","label":"Label","kind":"Item","system":"sys","world":null,)"
                     R"("source":"Built-in","group":"SRD","entries":3,"players":true,"imported":1700000000,)"
                     R"("on":true,"browse":true,"take":false,"new":false}])");

  std::string none;
  json::Writer none_writer{none};
  write_pack_choices(none_writer, {});
  EXPECT_EQ(none, "[]");
}

}  // namespace
}  // namespace kestu::server
