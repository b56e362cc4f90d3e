/*
 * Pins the listing's JSON as exact text, so a change in member order, in a default or in what is
 * left out fails here. Systems are built from manifest text through read_manifest, then written by
 * the same functions the handler uses, with no server or database. The cases run from a nearly
 * empty manifest to a full one, then to the choice and order of systems.
 */
#include "server/catalogue/systems_api.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// The custom flag comes from the argument and replaces whatever the manifest text said.
GameSystemHandle system_of(std::string_view manifest_text, bool custom = false) {
  auto manifest = read_manifest(manifest_text);
  EXPECT_TRUE(manifest) << manifest.error().message;
  GameSystem system;
  system.manifest = *manifest;
  system.manifest.custom = custom;
  return std::make_shared<const GameSystem>(std::move(system));
}

// The text says "custom":true, yet the helper's default of false wins and the member is missing
// from the output. A null style and empty rulesets vanish too, while unset strings such as version
// are written as "" and inventory appears with its defaults.
TEST(SystemListing, MinimalSystemWritesOnlyWhatIsSet) {
  auto plain = system_of(R"({"id":"plain","title":"Plain","custom":true,"rulesets":[],"style":null})");
  EXPECT_EQ(system_listing_text({plain}),
            R"([{"id":"plain","title":"Plain","version":"","description":"","license":"",)"
            R"("module":"dist/index.js","schema":"dist/schema.json","author":"","dependencies":[],)"
            R"("inventory":{"items":[],"quantity":"quantity"},"actor_types":[],"item_types":[],"any_type":false}])");
}

// The input differs from the output on purpose. Dependency c loses its null version and false
// optional, the value 100 comes out as 100.0, a missing change becomes true, and the settings keys
// b, a are written as a, b. Ruleset r drops its empty hint but gains an empty packs array.
TEST(SystemListing, EveryMemberInItsPlace) {
  auto manifest = read_manifest(R"({"id":"full","title":"Full","version":"2","description":"d","license":"MIT",
    "style":"s.css","author":"me","dependencies":[{"id":"a"},{"id":"b","version":"^1","optional":true},
      {"id":"c","version":null,"optional":false}],
    "theme":"parchment",
    "inventory":{"items":["weapon"],"quantity":"system.qty","container":"system.bag",
      "currency":{"path":"system.coins","denominations":[{"id":"gp","label":"Gold","value":100},
        {"id":"half","value":0.5,"change":false}]},
      "price":{"value":"system.price","denomination":"system.coin"},
      "categories":[{"id":"all"},{"id":"arms","label":"Arms","types":["weapon"],"path":"system.kind","values":["x"]}]},
    "initiativeOrder":"low",
    "languages":{"path":"system.langs","custom":"system.more","comprehend":["Tongues"]},
    "rulesets":[{"id":"r","label":"R","hint":"","settings":{"b":1,"a":[true]}},{"id":"s","label":"S","hint":"h","packs":["p"]}],
    "takeable":["p"],"runtime":false})");
  // ASSERT, not EXPECT: the test must end here on a failed read, since the manifest is
  // dereferenced below.
  ASSERT_TRUE(manifest) << manifest.error().message;
  GameSystem system;
  system.manifest = *manifest;
  // Set by hand because the manifest text has no such member; it is expected after takeable and
  // before actor_types.
  system.manifest.custom = true;
  system.actor_types = {{"hero", "Hero"}};
  // A type with an empty id is listed like the others, id included.
  system.item_types = {{"", "Blank"}, {"weapon", "Weapon"}};
  system.any_type = true;
  std::string out;
  json::Writer writer{out};
  write_system_summary(writer, system);
  EXPECT_EQ(out,
            R"({"id":"full","title":"Full","version":"2","description":"d","license":"MIT","module":"dist/index.js",)"
            R"("schema":"dist/schema.json","style":"s.css","author":"me",)"
            R"("dependencies":[{"id":"a"},{"id":"b","version":"^1","optional":true},{"id":"c"}],"theme":"parchment",)"
            R"("inventory":{"items":["weapon"],"quantity":"system.qty","container":"system.bag",)"
            R"("currency":{"path":"system.coins","denominations":[{"id":"gp","label":"Gold","value":100.0,"change":true},)"
            R"({"id":"half","label":"","value":0.5,"change":false}]},)"
            R"("price":{"value":"system.price","denomination":"system.coin"},)"
            R"("categories":[{"id":"all","label":""},{"id":"arms","label":"Arms","types":["weapon"],"path":"system.kind","values":["x"]}]},)"
            R"("initiativeOrder":"low","languages":{"path":"system.langs","custom":"system.more","comprehend":["Tongues"]},)"
            R"("rulesets":[{"id":"r","label":"R","settings":{"a":[true],"b":1},"packs":[]},{"id":"s","label":"S","hint":"h","packs":["p"]}],)"
            R"("takeable":["p"],"custom":true,)"
            R"("actor_types":[{"id":"hero","label":"Hero"}],"item_types":[{"id":"","label":"Blank"},{"id":"weapon","label":"Weapon"}],)"
            R"("any_type":true})");
}

TEST(SystemListing, RuntimeSystemsAreLeftOutAndOrderKept) {
  auto beta = system_of(R"({"id":"b","title":"Beta"})");
  auto runtime = system_of(R"({"id":"custom","title":"Divide","runtime":true})");
  auto alpha = system_of(R"({"id":"a","title":"Alpha"})");
  std::string text = system_listing_text({beta, runtime, alpha});
  // The quoted word could match the runtime system's id or a "custom" member. The other two
  // systems have the flag false, which leaves that member out, so a hit would mean the runtime
  // system was listed.
  EXPECT_EQ(text.find("\"custom\""), std::string::npos);
  // Beta is passed first and must stay first, which shows that the listing doesn't sort by title
  // or id.
  EXPECT_LT(text.find("\"Beta\""), text.find("\"Alpha\""));
  EXPECT_EQ(system_listing_text({}), "[]");
}

}  // namespace
}  // namespace kestu::server
