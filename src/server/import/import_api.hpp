#pragma once
// The Foundry import over HTTP, for server administrators: find the worlds in a folder, import
// one, read back the report the last import left in a world's folder.

#include <span>
#include <string>

#include "foundry/package.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/import/foundry_import.hpp"

namespace kestu::server {

inline constexpr std::string_view no_import_report_text = "this world has no import report";

// The answer of POST /api/import: world, report, packs, in this order.
std::string import_outcome_text(const ImportOutcome& outcome);

// The answer of GET /api/import/scan.
std::string world_summaries_text(const std::vector<foundry::WorldSummary>& worlds);

std::span<const GatedRoute> import_routes();

}  // namespace kestu::server
