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
