/*
 * Checks how notes merge, how many examples they keep and how finishing orders a report. The tests
 * feed report_note directly and then read the public fields of ImportReport.
 */
#include "foundry/report.hpp"

#include <gtest/gtest.h>

namespace kestu::foundry {
namespace {

using enum NoteSeverity;
using Strings = std::vector<std::string>;

TEST(Report, NotesCountAndKeepFirstFiveDistinctExamples) {
  struct Case {
    const char* name;
    Strings examples;
    std::uint64_t count;
    Strings kept;
  };
  const Case cases[] = {
      {"two examples", {"a", "b"}, 2, {"a", "b"}},
      {"same example twice", {"a", "a"}, 2, {"a"}},
      {"seven examples", {"a", "b", "c", "d", "e", "f", "g"}, 7, {"a", "b", "c", "d", "e"}},
      {"repeats after five", {"a", "b", "c", "d", "e", "a", "a", "b"}, 8, {"a", "b", "c", "d", "e"}},
      {"empty then x", {"", "x"}, 2, {"x"}},
      {"only empty", {"", "", ""}, 3, {}},
  };
  // A fresh report per case keeps the counts apart. In "repeats after five" eight calls raise the
  // count to 8, while the last three add nothing to the five examples.
  for (const auto& c : cases) {
    ImportReport report;
    for (const auto& example : c.examples) report_note(report, lost, "walls without valid coordinates", example);
    ASSERT_EQ(report.notes.size(), 1u) << c.name;
    EXPECT_EQ(report.notes[0].count, c.count) << c.name;
    EXPECT_EQ(report.notes[0].examples, c.kept) << c.name;
  }
}

TEST(Report, SameWhatUnderTwoSeveritiesIsTwoNotes) {
  ImportReport report;
  report_note(report, approximated, "x", "");
  report_note(report, lost, "x", "");
  EXPECT_EQ(report.notes.size(), 2u);
}

TEST(Report, FinishOrdersNotesAndFileListsAndIsIdempotent) {
  ImportReport report;
  auto add = [&](NoteSeverity severity, const char* what, int times) {
    for (int i = 0; i < times; ++i) report_note(report, severity, what, "");
  };
  // These cover each sort key: severity puts "m" after "z" despite its count of 9, count puts "a"
  // before "z", and the text decides between "a" and "b" at 3 each.
  add(lost, "b", 1);
  add(approximated, "z", 1);
  add(approximated, "a", 3);
  add(stored, "m", 9);
  add(approximated, "b", 3);
  report.missing_files = {"b", "a", "b", "A"};
  finish_report(report);

  std::vector<std::tuple<NoteSeverity, std::string, std::uint64_t>> order;
  for (const auto& n : report.notes) order.emplace_back(n.severity, n.what, n.count);
  const decltype(order) expected{
      {approximated, "a", 3}, {approximated, "b", 3}, {approximated, "z", 1}, {stored, "m", 9}, {lost, "b", 1}};
  EXPECT_EQ(order, expected);
  // Upper case sorts before lower case because strings compare by character code, and the second
  // "b" is gone.
  EXPECT_EQ(report.missing_files, (Strings{"A", "a", "b"}));
  EXPECT_TRUE(report.unsupported_files.empty());

  auto once = report;
  finish_report(report);
  EXPECT_EQ(report.missing_files, once.missing_files);
  // ASSERT ends the test on a size mismatch, before the loop could index past the end.
  ASSERT_EQ(report.notes.size(), once.notes.size());
  for (std::size_t i = 0; i < once.notes.size(); ++i) EXPECT_EQ(report.notes[i].what, once.notes[i].what);
}

}  // namespace
}  // namespace kestu::foundry
