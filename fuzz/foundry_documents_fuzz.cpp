// Foundry document readers on arbitrary input. Each line is one store entry, "key<TAB>value";
// the entries go through the store reader, every converter of the library and the file
// reference rewriting, and each value is also read as a package manifest.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundry/actors.hpp"
#include "foundry/assets.hpp"
#include "foundry/macros_tables.hpp"
#include "foundry/package.hpp"
#include "foundry/store.hpp"

namespace {

namespace foundry = kestu::foundry;

// Nothing is stored: with no Data folder no file is ever found anyway.
struct RefusingSink : foundry::AssetSink {
  foundry::AssetOutcome store(std::span<const std::byte>, std::string_view) override { return foundry::AssetUnsupported{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  foundry::FoundryStore store;
  foundry::FoundryManifest manifest;
  manifest.folder = "/nonexistent-fuzz-package";
  while (!input.empty()) {
    std::string_view line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    auto tab = line.find('\t');
    std::string_view key = line.substr(0, tab);
    std::string_view value = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    foundry::add_store_entry(store, key, value);
    if (auto parsed = kestu::json::parse(value)) {
      manifest.json = std::move(*parsed);
      (void)foundry::package_packs(manifest);
      (void)foundry::world_summary(manifest);
    }
    (void)foundry::local_file_reference(value);
  }
  RefusingSink sink;
  foundry::Converter converter(foundry::ImportReport{}, manifest, sink);
  foundry::convert_folders(converter, store.collections);
  foundry::convert_actor(converter, store.collections);
  foundry::convert_item(converter, &store.collections, &store.collections);
  foundry::convert_roll_table(converter, store.collections);
  foundry::convert_macros_playlists(converter, &store.collections, &store.collections);
  foundry::finish_report(converter.report);
  return 0;
}
