/*
 * Teaches the JSON layer to write the report types and offers the report as pretty text or as one
 * member of a larger object. Both routes go through the same ImportReport record, so they differ
 * in layout but not in members.
 */
#include "foundry/report_json.hpp"

#include "json/record.hpp"

// The report in its declared member order; a severity by its name, a user's missing
// account as null.
namespace kestu::json {

template <>
struct Custom<foundry::NoteSeverity> {
  // Writes the word, so NoteSeverity::lost comes out as "lost" and not as 2.
  static void write(Writer& writer, foundry::NoteSeverity severity) { writer.string(foundry::severity_name(severity)); }
};

KESTU_JSON_RECORD(foundry::Note, "Note", field("severity", &T::severity), field("what", &T::what),
                  field("count", &T::count), field("examples", &T::examples));
KESTU_JSON_RECORD(foundry::ReportUser, "ReportUser", field("name", &T::name), field("account", &T::account));
// A new ImportReport field reaches the output only once it is listed here, and its place here is
// its place in the text.
KESTU_JSON_RECORD(foundry::ImportReport, "ImportReport", field("world", &T::world), field("title", &T::title),
                  field("system", &T::system), field("system_version", &T::system_version),
                  field("core_version", &T::core_version), field("converted", &T::converted),
                  field("notes", &T::notes), field("missing_files", &T::missing_files),
                  field("unsupported_files", &T::unsupported_files), field("not_installed", &T::not_installed),
                  field("assets", &T::assets), field("users", &T::users), field("remapped_ids", &T::remapped_ids),
                  field("skipped_changed", &T::skipped_changed));

}  // namespace kestu::json

namespace kestu::foundry {

std::string write_import_report(const ImportReport& report) { return json::to_text(report, true); }

void report_json(json::Writer& writer, const ImportReport& report) {
  writer.key("report");
  json::write(writer, report);
}

}  // namespace kestu::foundry
