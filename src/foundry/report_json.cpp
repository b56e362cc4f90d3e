#include "foundry/report_json.hpp"

namespace kestu::foundry {

namespace {

void write_string_list(json::Writer& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
}

void write_report_notes(json::Writer& writer, const std::vector<Note>& notes) {
  writer.key("notes");
  writer.begin_array();
  for (const auto& note : notes) {
    writer.begin_object();
    writer.key("severity");
    writer.string(severity_name(note.severity));
    writer.key("what");
    writer.string(note.what);
    writer.key("count");
    writer.u64(note.count);
    writer.key("examples");
    write_string_list(writer, note.examples);
    writer.end_object();
  }
  writer.end_array();
}

void write_report_users(json::Writer& writer, const std::vector<ReportUser>& users) {
  writer.key("users");
  writer.begin_array();
  for (const auto& user : users) {
    writer.begin_object();
    writer.key("name");
    writer.string(user.name);
    writer.key("account");
    writer.string_or_null(user.account);
    writer.end_object();
  }
  writer.end_array();
}

void write_not_installed(json::Writer& writer, const std::map<std::string, std::vector<std::string>>& modules) {
  writer.key("not_installed");
  writer.begin_object();
  for (const auto& [module, references] : modules) {
    writer.key(module);
    write_string_list(writer, references);
  }
  writer.end_object();
}

void write_report_object(json::Writer& writer, const ImportReport& report) {
  writer.begin_object();
  writer.key("world");
  writer.string(report.world);
  writer.key("title");
  writer.string(report.title);
  writer.key("system");
  writer.string(report.system);
  writer.key("system_version");
  writer.string(report.system_version);
  writer.key("core_version");
  writer.string(report.core_version);
  write_count_map(writer, "converted", report.converted);
  write_report_notes(writer, report.notes);
  writer.key("missing_files");
  write_string_list(writer, report.missing_files);
  writer.key("unsupported_files");
  write_string_list(writer, report.unsupported_files);
  write_not_installed(writer, report.not_installed);
  writer.key("assets");
  writer.u64(report.assets);
  write_report_users(writer, report.users);
  writer.key("remapped_ids");
  writer.u64(report.remapped_ids);
  writer.key("skipped_changed");
  writer.u64(report.skipped_changed);
  writer.end_object();
}

}  // namespace

void write_count_map(json::Writer& writer, std::string_view key, const std::map<std::string, std::uint64_t>& counts) {
  writer.key(key);
  writer.begin_object();
  for (const auto& [name, count] : counts) {
    writer.key(name);
    writer.u64(count);
  }
  writer.end_object();
}

std::string write_import_report(const ImportReport& report) {
  std::string out;
  json::Writer writer{out, true};
  write_report_object(writer, report);
  return out;
}

void report_json(json::Writer& writer, const ImportReport& report) {
  writer.key("report");
  write_report_object(writer, report);
}

}  // namespace kestu::foundry
