/*
 * Pins the exact JSON of the report in both layouts. An empty report shows that empty strings,
 * lists and maps are written out, and a filled one shows nesting, escapes and null. The expected
 * texts spell out the members in order, so adding or moving a field in the record means editing
 * them too.
 */
#include "foundry/report_json.hpp"

#include <gtest/gtest.h>

namespace kestu::foundry {
namespace {

constexpr std::string_view empty_pretty =
    "{\n"
    "  \"world\": \"\",\n"
    "  \"title\": \"\",\n"
    "  \"system\": \"\",\n"
    "  \"system_version\": \"\",\n"
    "  \"core_version\": \"\",\n"
    "  \"converted\": {},\n"
    "  \"notes\": [],\n"
    "  \"missing_files\": [],\n"
    "  \"unsupported_files\": [],\n"
    "  \"not_installed\": {},\n"
    "  \"assets\": 0,\n"
    "  \"users\": [],\n"
    "  \"remapped_ids\": 0,\n"
    "  \"skipped_changed\": 0\n"
    "}";

// Starts with a comma because the member is expected to follow another one in the same object.
constexpr std::string_view empty_compact =
    R"(,"report":{"world":"","title":"","system":"","system_version":"","core_version":"","converted":{},"notes":[],)"
    R"("missing_files":[],"unsupported_files":[],"not_installed":{},"assets":0,"users":[],"remapped_ids":0,)"
    R"("skipped_changed":0})";

// Puts a null member before the report, so the tests also see the comma that joins report_json to
// an object already under way. The object is opened and closed here, as report_json writes only
// its own member.
std::string compact_after_world(const ImportReport& report) {
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("world");
  writer.null();
  report_json(writer, report);
  writer.end_object();
  return out;
}

TEST(ReportJson, EmptyReportInBothLayouts) {
  ImportReport report;
  EXPECT_EQ(write_import_report(report), empty_pretty);
  EXPECT_EQ(compact_after_world(report), "{\"world\":null" + std::string(empty_compact) + "}");
}

TEST(ReportJson, FilledReportKeepsOrderIndentAndEscapes) {
  ImportReport report;
  report.world = "w";
  report.title = "Line\nTab\tQuote\" é\x01/";
  // Given as scene then actor; std::map orders its keys, so actor is expected first.
  report.converted = {{"scene", 2}, {"actor", 5}};
  report.notes.push_back(Note{NoteSeverity::approximated, "a", 2, {"x", "y"}});
  report.notes.push_back(Note{NoteSeverity::lost, "b", 1, {}});
  // The same reference twice shows that writing does not remove repeats.
  report.not_installed = {{"mod", {"r", "r"}}};
  report.users = {ReportUser{"Ann", "acc1"}, ReportUser{"Bob", std::nullopt}};
  const std::string pretty = write_import_report(report);
  constexpr std::string_view expected =
      "{\n"
      "  \"world\": \"w\",\n"
      "  \"title\": \"Line\\nTab\\tQuote\\\" é\\u0001/\",\n"
      "  \"system\": \"\",\n"
      "  \"system_version\": \"\",\n"
      "  \"core_version\": \"\",\n"
      "  \"converted\": {\n"
      "    \"actor\": 5,\n"
      "    \"scene\": 2\n"
      "  },\n"
      "  \"notes\": [\n"
      "    {\n"
      "      \"severity\": \"approximated\",\n"
      "      \"what\": \"a\",\n"
      "      \"count\": 2,\n"
      "      \"examples\": [\n"
      "        \"x\",\n"
      "        \"y\"\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"severity\": \"lost\",\n"
      "      \"what\": \"b\",\n"
      "      \"count\": 1,\n"
      "      \"examples\": []\n"
      "    }\n"
      "  ],\n"
      "  \"missing_files\": [],\n"
      "  \"unsupported_files\": [],\n"
      "  \"not_installed\": {\n"
      "    \"mod\": [\n"
      "      \"r\",\n"
      "      \"r\"\n"
      "    ]\n"
      "  },\n"
      "  \"assets\": 0,\n"
      "  \"users\": [\n"
      "    {\n"
      "      \"name\": \"Ann\",\n"
      "      \"account\": \"acc1\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"Bob\",\n"
      "      \"account\": null\n"
      "    }\n"
      "  ],\n"
      "  \"remapped_ids\": 0,\n"
      "  \"skipped_changed\": 0\n"
      "}";
  EXPECT_EQ(pretty, expected);
  // A second write must give the same text, so nothing may carry over from the first.
  EXPECT_EQ(write_import_report(report), pretty);
  const std::string compact = compact_after_world(report);
  EXPECT_NE(compact.find(R"("examples":[])"), std::string::npos);
  EXPECT_NE(compact.find(R"({"name":"Bob","account":null})"), std::string::npos);
  // The line break in the title is escaped as a backslash and an n, so a raw one could only come
  // from the layout.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kestu::foundry
