/*
 * Builds the id-to-pack map by scanning the built-in root and then the installed one, and serves
 * lookups and sorted lists from it. A reload repeats both scans with the paths the registry keeps.
 * Dot-named entries are passed over by the scan and deleted by the leftover cleanup.
 */
#include "server/content/registry.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

namespace kestu::server {
namespace {

void scan_root(const std::filesystem::path& root, bool installed,
               std::unordered_map<std::string, ContentPackHandle>& packs) {
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return;  // not there yet
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    auto folder = root / name;
    std::error_code inspect;
    // Anything without a pack.json, or that can't be inspected, is skipped without a warning.
    if (!std::filesystem::exists(folder / "pack.json", inspect) || inspect) continue;
    auto manifest = read_pack_manifest(folder);
    if (!manifest) {
      // A broken pack is skipped with a warning; a pack.json the disk fails is logged as such.
      if (manifest.error().kind == ErrorKind::refusal)
        spdlog::warn("skipping pack {}: {}", folder.string(), manifest.error().message);
      else
        log_failure(manifest.error(), "skipping pack " + folder.string());
      continue;
    }
    spdlog::info("loaded pack pack={} installed={}", manifest->id, installed);
    // Copied out first because the right side of the assignment below runs before packs[id], and
    // by then the manifest has been moved from.
    auto id = manifest->id;
    // Assignment replaces an earlier pack with the same id, so an installed pack overrides a
    // built-in one.
    packs[id] = std::make_shared<const ContentPack>(ContentPack{std::move(*manifest), folder, installed});
  }
}

}  // namespace

ContentRegistry load_content_packs(const std::optional<std::filesystem::path>& builtin_root,
                                   const std::filesystem::path& installed_root) {
  ContentRegistry registry{installed_root, builtin_root, {}};
  if (builtin_root) scan_root(*builtin_root, false, registry.packs);
  scan_root(installed_root, true, registry.packs);
  return registry;
}

// Gives back an empty code on success. A rename can't cross file systems, so both paths must lie
// on the same one.
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return error;
}

void reload_content_packs(ContentRegistry& registry) {
  // The new registry is complete before it replaces the old one, whose paths are still being read
  // during the scan.
  registry = load_content_packs(registry.builtin_root, registry.installed_root);
}

ContentPackHandle find_content_pack(const ContentRegistry& registry, std::string_view id) {
  auto found = registry.packs.find(std::string(id));
  return found == registry.packs.end() ? nullptr : found->second;
}

std::vector<ContentPackHandle> content_packs_by_title(const ContentRegistry& registry) {
  std::vector<ContentPackHandle> packs;
  packs.reserve(registry.packs.size());
  for (const auto& [id, pack] : registry.packs) packs.push_back(pack);
  std::ranges::stable_sort(packs, [](const ContentPackHandle& a, const ContentPackHandle& b) {
    // "Zebra" sorts before "apple", as 'Z' is 0x5A and 'a' 0x61.
    return a->manifest.title < b->manifest.title;  // std::string compares bytes as unsigned char
  });
  return packs;
}

// Must not run during an install or removal, whose live work folder looks just like a leftover.
void remove_leftover_work_folders(const std::filesystem::path& installed_root) {
  std::error_code error;
  std::filesystem::directory_iterator entries(installed_root, error);
  if (error) return;
  // Collected first, so that nothing is deleted from the directory while it is being iterated.
  std::vector<std::filesystem::path> leftovers;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename().string().starts_with(".")) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) {
    spdlog::warn("removing {} left by an interrupted pack install or removal", leftover.string());
    // A separate code per folder, so one failed removal doesn't stop the rest.
    std::error_code removal;
    std::filesystem::remove_all(leftover, removal);
    if (removal) spdlog::warn("could not remove {}: {}", leftover.string(), removal.message());
  }
}

}  // namespace kestu::server
