/*
 * Gathers the findings of a run into an ImportReport and puts them into their final order.
 * report_note merges repeats as they come in, so the list holds one note for each pair of severity
 * and text. finish_report belongs after the last of them, since a new note is simply appended.
 */
#include "foundry/report.hpp"

#include <algorithm>
#include <array>

namespace kestu::foundry {

std::string_view severity_name(NoteSeverity severity) {
  static constexpr std::array<std::string_view, 3> names{"approximated", "stored", "lost"};
  return names[static_cast<std::size_t>(severity)];
}

void report_note(ImportReport& report, NoteSeverity severity, std::string_view what, std::string_view example) {
  auto note = std::ranges::find_if(report.notes, [&](const Note& n) { return n.severity == severity && n.what == what; });
  if (note == report.notes.end()) {
    Note fresh{severity, std::string(what), 1, {}};
    if (!example.empty()) fresh.examples.emplace_back(example);
    report.notes.push_back(std::move(fresh));
    return;
  }
  ++note->count;
  // The count has gone up by now, so a full list or an empty example still counts.
  if (note->examples.size() >= max_note_examples || example.empty()) return;
  if (std::ranges::find(note->examples, example) != note->examples.end()) return;
  note->examples.emplace_back(example);
}

namespace {

void sort_unique(std::vector<std::string>& list) {
  std::ranges::sort(list);
  // unique drops only neighbouring repeats, hence the sort first.
  auto repeats = std::ranges::unique(list);
  list.erase(repeats.begin(), repeats.end());
}

}  // namespace

void finish_report(ImportReport& report) {
  std::ranges::stable_sort(report.notes, [](const Note& a, const Note& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    if (a.count != b.count) return a.count > b.count;
    return a.what < b.what;
  });
  sort_unique(report.missing_files);
  sort_unique(report.unsupported_files);
}

}  // namespace kestu::foundry
