#pragma once
// Foundry compendiums become the server's compendium packs: each compendium of one Foundry
// package (game system, module or world) is converted, written as one pack file and
// registered as one packs row. One Foundry import (of a world or of compendiums) at a time.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundry/package.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/core/api_error.hpp"
#include "server/import/foundry_import.hpp"

namespace kestu::server {

struct AppState;

// The body of POST /api/packs/import.
struct PackImportRequest {
  std::string path;                                // the package's folder as typed
  std::optional<std::vector<std::string>> packs;   // compendium names; none imports all
  std::optional<std::string> world;                // the world a Foundry world's compendiums belong to
};

inline constexpr std::string_view world_packs_need_world_text = "a world's compendiums need a Kestu world to belong to";

// The compendiums of the package (only those named in `names`, when given) converted and
// registered, in the order of their labels. A Foundry world's compendiums belong to
// `world`. Blocking; the caller holds the one-import permit. Stops at the first failure:
// 400 for a compendium that cannot be converted, 500 for the pack file or the database.
ApiResult<std::vector<ImportedPack>> import_foundry_compendium(AppState& state,
                                                               const foundry::FoundryManifest& manifest,
                                                               const std::optional<std::vector<std::string>>& names,
                                                               const std::optional<WorldRow>& world);

// The whole compendium import of the request. 409 "an import is already running" while any
// Foundry import runs. Blocking.
ApiResult<std::vector<ImportedPack>> run_pack_import(AppState& state, const PackImportRequest& request);

// [{"pack": row, "report": report}, ...]
void write_pack_import_result(json::Writer& writer, const std::vector<ImportedPack>& packs);

// The answer of GET /api/packs/sources.
std::string source_packages_text(const std::vector<foundry::PackageSummary>& packages);

std::span<const GatedRoute> compendium_import_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::PackImportRequest> {
  using T = kestu::server::PackImportRequest;
  static constexpr std::string_view name = "PackImportRequest";
  static constexpr auto fields = std::make_tuple(json::required("path", &T::path), json::field("packs", &T::packs),
                                                 json::field("world", &T::world));
};
