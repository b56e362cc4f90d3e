#pragma once
// Foundry installations on this computer's disk: telling a world, system or module folder
// by its manifest, finding the Data folder and the public folder from where a package lies,
// the compendium packs a manifest declares, scans for worlds and packages, and resolving the
// file references found in Foundry documents. Everything here only reads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundry/error.hpp"
#include "json/json.hpp"

namespace kestu::foundry {

enum class PackageKind : std::uint8_t { world, system, module };

std::string_view package_kind_name(PackageKind kind);

struct FoundryManifest {
  std::filesystem::path folder;  // as the caller passed it
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::filesystem::path> public_folder;  // never without data_folder
  json::Value json;                                     // any JSON value; read only when an object
  PackageKind kind = PackageKind::world;
};

struct WorldSummary {
  std::string path;
  std::string id;
  std::string title;
  std::string system;
  std::string system_version;
  std::string core_version;
};

struct ManifestPack {
  std::string name;  // never empty
  std::string label;
  std::string doc_type;
  std::filesystem::path folder;
  std::optional<std::string> system;
  std::optional<std::string> player_ownership;
  std::optional<std::string> group;
};

struct ScannedPack {
  std::string name;
  std::string label;
  std::string doc_type;
  std::optional<std::string> group;
};

struct PackageSummary {
  std::string path;
  PackageKind kind = PackageKind::world;
  std::string id;
  std::string title;
  std::string version;
  std::optional<std::string> system;
  std::vector<ScannedPack> packs;
};

std::expected<FoundryManifest, FoundryError> detect_foundry_package(const std::filesystem::path& folder);
std::expected<FoundryManifest, FoundryError> read_foundry_manifest(const std::filesystem::path& folder,
                                                                   PackageKind kind);
WorldSummary world_summary(const FoundryManifest& manifest);
std::optional<std::string> manifest_id(const FoundryManifest& manifest);
std::vector<ManifestPack> package_packs(const FoundryManifest& manifest);
PackageSummary read_package(const FoundryManifest& manifest);
std::vector<WorldSummary> scan_worlds(const std::filesystem::path& folder);
std::vector<PackageSummary> scan_packages(const std::filesystem::path& folder);

// The file a Foundry reference names under the Data folder, else under the public folder.
std::optional<std::filesystem::path> locate_foundry_file(const FoundryManifest& manifest, std::string_view reference);
// The module a reference points into when the Data folder lacks it.
std::optional<std::string> missing_module(const FoundryManifest& manifest, std::string_view reference);

// A member of a JSON object when it is a string (nothing for other types and non-objects).
std::optional<std::string> string_member(const json::Value& value, std::string_view name);

}  // namespace kestu::foundry
