/*
 * Recognises packages on disk by their manifest file and answers questions about them. Detection
 * picks the kind and reads the manifest, which also fixes the data and public folders; the
 * resulting FoundryManifest is then passed to the functions that summarise it, list its packs or
 * resolve references. The scans run that same path over many folders and leave out those whose
 * manifest fails to read. Manifest members are looked up with type checks, so a wrongly typed
 * value counts as absent. No state is kept between calls.
 */
#include "foundry/package.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "foundry/files.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::foundry {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of PackageKind, so the order must match the enum: world 0, system
// 1, module 2. The names in package_kind_name depend on the same order.
constexpr std::array<std::string_view, 3> manifest_names{"world.json", "system.json", "module.json"};

std::string_view manifest_file(PackageKind kind) { return manifest_names[static_cast<std::size_t>(kind)]; }

// Folds absent, wrongly typed and empty into one empty string. Code that must tell these apart
// calls string_member itself.
std::string text_member(const json::Value& value, std::string_view name) {
  return string_member(value, name).value_or(std::string{});
}

// The entries of a folder; nothing when it cannot be listed. Entries that fail while
// listing end the list there (what was read so far still counts).
std::vector<fs::path> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  // Uses increment(ec) because ++ would throw on a failed read. The order of directory entries is
  // unspecified, so callers sort or compare the results themselves.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

}  // namespace

std::string_view package_kind_name(PackageKind kind) {
  static constexpr std::array<std::string_view, 3> names{"world", "system", "module"};
  return names[static_cast<std::size_t>(kind)];
}

std::optional<std::string> string_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first manifest name that is a regular file decides the kind, tried as world, system, module.
// A folder with both world.json and module.json is a world, and if that world.json does not parse
// the error is returned without trying module.json.
std::expected<FoundryManifest, FoundryError> detect_foundry_package(const fs::path& folder) {
  for (auto kind : {PackageKind::world, PackageKind::system, PackageKind::module}) {
    if (names_regular_file(folder / manifest_file(kind))) return read_foundry_manifest(folder, kind);
  }
  return std::unexpected(MessageFailure{fmt::format("{} is not a Foundry world, system or module", path_text(folder))});
}

// Reads and parses the manifest, then derives the surrounding folders from the path alone. Failing
// to find those is no error: the optionals just stay empty. A read failure carries the file's
// path, a parse failure the manifest's name.
std::expected<FoundryManifest, FoundryError> read_foundry_manifest(const fs::path& folder, PackageKind kind) {
  fs::path file = folder / manifest_file(kind);
  auto bytes = read_regular_file(file);
  if (!bytes) return std::unexpected(IoFailure{path_text(file), bytes.error()});
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected(MessageFailure{fmt::format("{}: {}", manifest_file(kind), parsed.error().text())});

  FoundryManifest manifest{folder, std::nullopt, std::nullopt, std::move(*parsed), kind};
  fs::path package = folder.filename().empty() ? folder.parent_path() : folder;  // "w/" names w
  fs::path parent = package.parent_path();
  std::string container = parent.filename().string();
  bool in_package_folder = container == "worlds" || container == "systems" || container == "modules";
  // For /x/Data/worlds/w the parent is /x/Data/worlds, so the data folder becomes /x/Data and root
  // /x. The relative path worlds/w has nothing above "worlds" and leaves the data folder unset.
  if (in_package_folder && parent.has_parent_path() && parent.parent_path() != parent && is_folder(parent)) {
    manifest.data_folder = parent.parent_path();
    fs::path root = manifest.data_folder->parent_path();
    if (!root.empty() && root != *manifest.data_folder) {
      // The order matters: the first candidate holding an icons folder wins and the later ones are
      // not looked at.
      for (std::string_view candidate : {"App/resources/app/public", "resources/app/public", "app/public", "public"}) {
        if (is_folder(root / candidate / "icons")) {
          manifest.public_folder = root / candidate;
          break;
        }
      }
    }
  }
  return manifest;
}

WorldSummary world_summary(const FoundryManifest& manifest) {
  const auto& j = manifest.json;
  // Filled by position, so this order must follow the members of WorldSummary.
  return {path_text(manifest.folder), text_member(j, "id"),            text_member(j, "title"),
          text_member(j, "system"),   text_member(j, "systemVersion"), text_member(j, "coreVersion")};
}

std::optional<std::string> manifest_id(const FoundryManifest& manifest) {
  auto id = string_member(manifest.json, "id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

namespace {

// Maps each pack name to the label of its folder, joined from the outside in: Undead inside
// Monsters gives "Monsters / Undead". A folder's own packs are entered before its subfolders are
// walked, and a later entry for the same name overwrites the earlier one.
void walk_pack_folders(const json::Value& folders, const std::string& parent_label,
                       std::map<std::string, std::string>& labels) {
  for (const auto& entry : folders) {
    std::string name{shared::trim_white_space(text_member(entry, "name"))};
    std::string label = parent_label.empty() ? name : parent_label + " / " + name;
    if (entry.is_object()) {
      if (auto packs = entry.find("packs"); packs != entry.end() && packs->is_array()) {
        for (const auto& pack : *packs) {
          if (pack.is_string()) labels[pack.get<std::string>()] = label;
        }
      }
      if (auto sub = entry.find("folders"); sub != entry.end() && sub->is_array()) walk_pack_folders(*sub, label, labels);
    }
  }
}

std::string_view strip_leading_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

}  // namespace

// Collects the declared packs that exist on disk, sorted by label. Entries without a usable name,
// with a path that leaves the package, or whose folder has no CURRENT file are dropped without an
// error.
std::vector<ManifestPack> package_packs(const FoundryManifest& manifest) {
  std::vector<ManifestPack> packs;
  const auto& j = manifest.json;
  if (!j.is_object()) return packs;
  std::map<std::string, std::string> labels;
  if (auto folders = j.find("packFolders"); folders != j.end() && folders->is_array()) walk_pack_folders(*folders, "", labels);

  auto list = j.find("packs");
  if (list == j.end() || !list->is_array()) return packs;
  for (const auto& entry : *list) {
    auto name = string_member(entry, "name");
    if (!name || name->empty()) continue;
    // A pack called beasts without a path is looked for in packs/beasts. The string must outlive
    // relative, which is a view into it.
    std::string path = string_member(entry, "path").value_or("packs/" + *name);
    std::string_view relative = strip_leading_dot_slash(path);
    // Must come before the join: with an absolute right-hand side, the / of fs::path discards the
    // manifest folder altogether.
    if (!stays_inside(relative)) continue;
    fs::path folder = manifest.folder / relative;
    if (!names_regular_file(folder / "CURRENT")) continue;

    ManifestPack pack;
    pack.name = *name;
    pack.label = string_member(entry, "label").value_or(*name);
    pack.doc_type = text_member(entry, "type");
    pack.folder = std::move(folder);
    pack.system = string_member(entry, "system");
    // A name was found above, so entry is known to be an object here.
    if (const json::Value* level = entry.contains("ownership") ? &entry.at("ownership") : nullptr;
        level && level->is_object() && level->contains("PLAYER") && level->at("PLAYER").is_string())
      pack.player_ownership = level->at("PLAYER").get<std::string>();
    if (auto label = labels.find(*name); label != labels.end()) pack.group = label->second;
    packs.push_back(std::move(pack));
  }
  // Compares bytes, so "Zombies" sorts before "beasts". Packs with equal labels keep manifest
  // order.
  std::ranges::stable_sort(packs, {}, &ManifestPack::label);
  return packs;
}

PackageSummary read_package(const FoundryManifest& manifest) {
  const auto& j = manifest.json;
  PackageSummary summary;
  summary.path = path_text(manifest.folder);
  summary.kind = manifest.kind;
  summary.id = text_member(j, "id");
  summary.title = text_member(j, "title");
  // What version and system mean depends on the kind: a world reports the version of its system, a
  // system names itself as its system, and a module leaves system unset.
  switch (manifest.kind) {
    case PackageKind::world:
      summary.version = text_member(j, "systemVersion");
      summary.system = text_member(j, "system");
      break;
    case PackageKind::system:
      summary.version = text_member(j, "version");
      summary.system = summary.id;
      break;
    case PackageKind::module:
      summary.version = text_member(j, "version");
      break;
  }
  for (auto& pack : package_packs(manifest))
    summary.packs.push_back({std::move(pack.name), std::move(pack.label), std::move(pack.doc_type), std::move(pack.group)});
  return summary;
}

std::vector<WorldSummary> scan_worlds(const fs::path& folder) {
  std::vector<WorldSummary> worlds;
  // A folder with its own world.json is taken as that one world, even when the manifest cannot be
  // read and the list stays empty.
  if (names_regular_file(folder / "world.json")) {
    if (auto manifest = read_foundry_manifest(folder, PackageKind::world)) worlds.push_back(world_summary(*manifest));
    return worlds;
  }
  fs::path listed = is_folder(folder / "worlds") ? folder / "worlds" : folder;
  for (const auto& entry : list_folder(listed)) {
    if (!names_regular_file(entry / "world.json")) continue;
    if (auto manifest = read_foundry_manifest(entry, PackageKind::world)) worlds.push_back(world_summary(*manifest));
  }
  std::ranges::stable_sort(worlds, {}, &WorldSummary::title);
  return worlds;
}

std::vector<PackageSummary> scan_packages(const fs::path& folder) {
  std::vector<PackageSummary> found;
  // A folder that is itself a package ends the scan here, with an empty result if it has no packs.
  if (auto manifest = detect_foundry_package(folder)) {
    auto summary = read_package(*manifest);
    if (!summary.packs.empty()) found.push_back(std::move(summary));
    return found;
  }
  for (std::string_view group : {"systems", "modules", "worlds"}) {
    std::vector<PackageSummary> kept;
    for (const auto& entry : list_folder(folder / group)) {
      auto manifest = detect_foundry_package(entry);
      if (!manifest) continue;
      auto summary = read_package(*manifest);
      if (!summary.packs.empty()) kept.push_back(std::move(summary));
    }
    // Sorted within each group only, so systems stay ahead of modules and modules ahead of worlds
    // whatever their titles.
    std::ranges::stable_sort(kept, {}, &PackageSummary::title);
    std::ranges::move(kept, std::back_inserter(found));
  }
  return found;
}

namespace {

std::string_view without_leading_slashes(std::string_view reference) {
  while (reference.starts_with('/')) reference.remove_prefix(1);
  return reference;
}

// Finds one file under root. Only the first star of the last path component is a wildcard; stars
// in folder names are taken literally. A plain name must be a regular file, while a wildcard may
// also match a folder.
std::optional<fs::path> locate_under(const fs::path& root, std::string_view relative) {
  fs::path candidate = root / relative;
  std::string last = candidate.filename().native();
  if (!shared::is_valid_utf8(last)) return std::nullopt;
  auto star = last.find('*');
  if (star == std::string::npos) {
    if (names_regular_file(candidate)) return candidate;
    return std::nullopt;
  }
  std::string_view prefix = std::string_view(last).substr(0, star);
  std::string_view suffix = std::string_view(last).substr(star + 1);
  std::optional<std::string> best;
  for (const auto& entry : list_folder(candidate.parent_path())) {
    std::string name = entry.filename().native();
    // The length check keeps prefix and suffix from sharing characters: without it "a*a" would
    // match "a".
    if (!shared::is_valid_utf8(name) || name.size() < prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // Keeping the smallest name makes the choice independent of listing order.
    if (!best || name < *best) best = std::move(name);
  }
  if (!best) return std::nullopt;
  return candidate.parent_path() / *best;
}

}  // namespace

std::optional<fs::path> locate_foundry_file(const FoundryManifest& manifest, std::string_view reference) {
  std::string_view relative = without_leading_slashes(reference);
  // System calls end a path at the first NUL, so a reference containing one would be looked up
  // under a shorter name.
  if (!stays_inside(relative) || relative.find('\0') != std::string_view::npos) return std::nullopt;
  for (const auto* root : {&manifest.data_folder, &manifest.public_folder}) {
    if (!*root) continue;
    if (auto found = locate_under(**root, relative)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> missing_module(const FoundryManifest& manifest, std::string_view reference) {
  std::string_view relative = without_leading_slashes(reference);
  if (!relative.starts_with("modules/")) return std::nullopt;
  // 8 is the length of "modules/". From "modules/foo/a.png" this leaves "foo/a.png" and the name
  // foo; without a further slash the whole rest is the name.
  relative.remove_prefix(8);
  std::string_view name = relative.substr(0, relative.find('/'));
  if (name.empty() || name == "." || name == ".." || !manifest.data_folder) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_folder(*manifest.data_folder / "modules" / name)) return std::nullopt;
  return std::string(name);
}

}  // namespace kestu::foundry
