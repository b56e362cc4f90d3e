// The content listing's own work per entry: packs by title, dependency problems against every
// listed entry, and the JSON text, for 10 and for 200 content packs (plus as many compendium
// entries). Compare the time per entry of the two sizes: it should stay flat.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "server/content/content_info.hpp"
#include "server/content/dependencies.hpp"
#include "server/content/registry.hpp"

namespace {

using namespace kestu::server;

ContentRegistry registry_of(int packs) {
  ContentRegistry registry;
  for (int i = 0; i < packs; ++i) {
    PackManifest manifest;
    manifest.id = fmt::format("pack-{}", i);
    manifest.title = fmt::format("Pack {:04}", packs - i);
    manifest.version = "1.2.3";
    manifest.dependencies = {{"core-rules", "^1.0.0", false}, {fmt::format("pack-{}", (i + 1) % packs), ">=1.0.0, <2", false}};
    manifest.theme = ThemeSpec{"theme.css", {"dark"}};
    registry.packs[manifest.id] = std::make_shared<const ContentPack>(ContentPack{std::move(manifest), {}, true});
  }
  return registry;
}

void ContentListing(benchmark::State& state) {
  const int packs = static_cast<int>(state.range(0));
  const ContentRegistry registry = registry_of(packs);
  for (auto _ : state) {
    std::vector<ContentInfo> listing;
    listing.reserve(1 + 2 * static_cast<std::size_t>(packs));  // as the route sizes it
    listing.push_back(ContentInfo{"core-rules", PackType::system, "1.4.0", "Core", "", "", "", {}, {}, false, {}, {}});
    for (const auto& pack : content_packs_by_title(registry)) listing.push_back(content_info_of(pack->manifest, pack->installed));
    for (int i = 0; i < packs; ++i)
      listing.push_back(ContentInfo{fmt::format("compendium-{}", i), PackType::compendium, "", "Bestiary", "", "", "",
                                    {{"core-rules", std::nullopt, false}}, {}, false, {}, {}});
    AvailableVersions available;
    for (const auto& entry : listing) available[entry.id] = entry.version;
    for (auto& entry : listing) entry.problems = check_pack_dependencies(entry.dependencies, available);
    benchmark::DoNotOptimize(content_listing_text(listing));
  }
  state.SetItemsProcessed(state.iterations() * packs * 2);
}
BENCHMARK(ContentListing)->Arg(10)->Arg(200);

}  // namespace

// The same listing as GET /api/content answers it on a real state: content packs read from
// their pack.json folders in the data folder, compendium rows from the server database, the
// shipped game systems, the session check and the answer's text. 10 and 200 of each; compare
// the time per entry (items/s) of the two sizes.
#include <fstream>
#include <map>
#include <memory>

#include "bench_state.hpp"
#include "server/catalogue/content_api.hpp"
#include "server/systems/pack_rows.hpp"

namespace {

struct ListingState {
  kestu::bench::BenchState server;
  std::string cookie;

  static void write_packs(const std::filesystem::path& data, int packs) {
    for (int i = 0; i < packs; ++i) {
      const auto folder = data / "content" / fmt::format("pack-{}", i);
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "pack.json") << fmt::format(
          R"({{"id":"pack-{}","type":"theme","version":"1.2.3","title":"Pack {:04}","author":"Bench",)"
          R"("dependencies":[{{"id":"pack-{}","version":">=1.0.0, <2"}},{{"id":"dnd5e","version":"^6","optional":true}}],)"
          R"("theme":{{"css":"theme.css","modes":["dark"]}}}})",
          i, packs - i, (i + 1) % packs);
      std::ofstream(folder / "theme.css") << "body{}\n";
    }
  }

  explicit ListingState(int entries)
      : server("content-listing-bench", content_routes(),
               [entries](const std::filesystem::path& data) { write_packs(data, entries); }) {
    {
      auto hold = server.state->db.hold();
      for (int i = 0; i < entries; ++i) {
        PackRow row{fmt::format("lore.p{:03}", i), fmt::format("Lore {:03}", i), "Item", "dnd5e", std::nullopt,
                    "Foundry: lore", std::nullopt, 40, true, 1700000000};
        if (auto stored = upsert_pack(server.state->db.connection, row); !stored)
          throw std::runtime_error(stored.error().message);
      }
    }
    cookie = server.session_cookie(server.add_user("Reader", false));
  }
};

void ContentListingRoute(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<ListingState>> states;
  auto& fixture = states[entries];
  if (!fixture) fixture = std::make_unique<ListingState>(entries);
  for (auto _ : state) {
    auto response = fixture->server.call("GET", "/api/content", fixture->cookie);
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    benchmark::DoNotOptimize(response.body);
  }
  state.SetItemsProcessed(state.iterations() * entries * 2);
}
BENCHMARK(ContentListingRoute)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
