#pragma once
// The import report as JSON: the pretty file kept beside an imported world, and the compact
// member of an answer. Members keep the report's declared order; nothing is left out for
// being empty.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundry/report.hpp"
#include "json/writer.hpp"

namespace kestu::foundry {

// The text of import-report.json: two spaces per level, no line break after the last brace.
std::string write_import_report(const ImportReport& report);

// Writes the member "report" with the report's compact object into an object the caller opened.
void report_json(json::Writer& writer, const ImportReport& report);

}  // namespace kestu::foundry
