#pragma once
// The import report: what one conversion run read, converted, approximated, kept unused
// or dropped, and which referenced files it could not store.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::foundry {

// Also the order in which notes are finished.
enum class NoteSeverity : std::uint8_t { approximated, stored, lost };

std::string_view severity_name(NoteSeverity severity);

struct Note {
  NoteSeverity severity = NoteSeverity::lost;
  std::string what;
  std::uint64_t count = 0;
  std::vector<std::string> examples;  // at most max_note_examples, distinct, first-added first
};

inline constexpr std::size_t max_note_examples = 5;

struct ReportUser {
  std::string name;
  std::optional<std::string> account;
};

struct ImportReport {
  std::string world;
  std::string title;
  std::string system;
  std::string system_version;
  std::string core_version;
  std::map<std::string, std::uint64_t> converted;  // by DocKind wire name
  std::vector<Note> notes;
  std::vector<std::string> missing_files;
  std::vector<std::string> unsupported_files;
  std::map<std::string, std::vector<std::string>> not_installed;  // module -> references met
  std::uint64_t assets = 0;
  std::vector<ReportUser> users;
  std::uint64_t remapped_ids = 0;
  std::uint64_t skipped_changed = 0;
};

// Adds one occurrence of a finding; a note is found by severity and `what` alone. An empty
// example counts without being recorded.
void report_note(ImportReport& report, NoteSeverity severity, std::string_view what, std::string_view example);

// Notes by severity, then most frequent, then `what`; file lists sorted without repeats.
// Finishing twice is finishing once.
void finish_report(ImportReport& report);

}  // namespace kestu::foundry
