#pragma once
// How strings are checked against game-system schemas: regular expressions ("pattern" and the
// names of "patternProperties") and the formats "date", "time" and "date-time". Schemas write
// patterns in ECMAScript's syntax; they are matched by ICU's engine, which keeps its
// backtracking on the heap, within a time allowance shared by one check of data, so no string
// and no pattern can overflow the stack or hold the server. ICU stays out of this header.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct URegularExpression;
struct UText;

namespace kestu::server {

struct RegexCloser {
  void operator()(URegularExpression* regex) const noexcept;
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// A schema's patterns, compiled once, by their ECMAScript text. Read-only once built.
using SchemaPatterns = std::unordered_map<std::string, Regex>;

// ICU's syntax for an ECMAScript pattern, with ECMAScript's meaning: ASCII \d \w \b, `$` only
// at the very end, `.` stopping at ECMAScript's line ends only, letters escaped for no reason
// taken as themselves, braces that quantify nothing and punctuation inside a class taken as
// plain characters.
std::string icu_syntax_of(std::string_view ecmascript);

// Compiles an ECMAScript pattern, or says why it cannot be read.
std::expected<Regex, std::string> compile_schema_pattern(std::string_view ecmascript);

// The matching of one check of data. A compiled pattern matches on one thread at a time, so
// each pattern the check meets is cloned for it once; all its matching shares one allowance.
class PatternSearch {
 public:
  PatternSearch(const SchemaPatterns& patterns, std::chrono::steady_clock::duration allowance);
  ~PatternSearch();
  PatternSearch(const PatternSearch&) = delete;
  PatternSearch& operator=(const PatternSearch&) = delete;

  // Whether `pattern` matches somewhere in `text`; an error when matching would take longer
  // than the allowance left or more memory than it may, or the pattern was not compiled.
  std::expected<bool, std::string> search(const std::string& pattern, std::string_view text);

 private:
  const SchemaPatterns& patterns_;
  std::chrono::steady_clock::time_point deadline_;
  std::unordered_map<const URegularExpression*, Regex> clones_;
  UText* text_ = nullptr;
};

// JSON Schema's "date" (2024-02-29), "time" (16:52:45Z, 16:52:45.5+02:00) and "date-time"
// (the two joined by T or t). A day may be 29 in any February, as the schema library allows.
bool is_schema_date(std::string_view text);
bool is_schema_time(std::string_view text);
bool is_schema_date_time(std::string_view text);

}  // namespace kestu::server
