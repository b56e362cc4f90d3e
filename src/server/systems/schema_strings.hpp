#pragma once
// How strings are checked against game-system schemas: regular expressions ("pattern" and the
// names of "patternProperties") and the formats "date", "time" and "date-time". Schemas write
// patterns as ECMAScript regular expressions (as `new RegExp(pattern, "u")` reads them). Each is
// read here by ECMAScript's grammar and handed to PCRE2 in the plain part of its syntax whose
// meaning is ECMAScript's, with the options that give PCRE2 ECMAScript's back references, empty
// classes and `$`. Matching keeps its backtracking on a stack of bounded size, within a time
// allowance shared by one check of data that the match itself reads the clock against, so no
// string and no pattern can overflow the stack or hold the server. PCRE2 stays out of this
// header.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct pcre2_real_code_8;

namespace kestu::server {

struct Pcre2Free {
  void operator()(pcre2_real_code_8* code) const noexcept;
};
using Regex = std::unique_ptr<pcre2_real_code_8, Pcre2Free>;

// A schema's patterns, compiled once, by their ECMAScript text. Read-only once built, and
// matched by any number of threads at once.
using SchemaPatterns = std::unordered_map<std::string, Regex>;

// Compiles an ECMAScript pattern, or says why it cannot be read: it is no ECMAScript regular
// expression, or one this server cannot match (a look-behind of no fixed length, a count past
// 65535, a back reference whose meaning depends on ECMAScript clearing groups on each pass of a
// repetition or undoing a pass that matches nothing, groups nested past 250, a compiled form
// past PCRE2's 64 KiB).
std::expected<Regex, std::string> compile_schema_pattern(std::string_view ecmascript);

// A sooner end of a check's matching than its allowance, `after` its start, that holds only
// while `applies` is set (always when null): it may be set while a match runs, which then
// stops at its next reading of the clock.
struct SoonerEnd {
  std::chrono::steady_clock::duration after;
  const std::atomic<bool>* applies = nullptr;
};

// The matching of one check of data: all of it shares one allowance of time.
class PatternSearch {
 public:
  PatternSearch(const SchemaPatterns& patterns, std::chrono::steady_clock::duration allowance,
                std::optional<SoonerEnd> sooner = std::nullopt);
  ~PatternSearch();
  PatternSearch(const PatternSearch&) = delete;
  PatternSearch& operator=(const PatternSearch&) = delete;

  // Whether `pattern` matches somewhere in `text`; an error when matching would take longer
  // than the allowance left or more memory than it may, or the pattern was not compiled.
  std::expected<bool, std::string> search(const std::string& pattern, std::string_view text);
  // Whether a search gave up for want of time (then every later one does too).
  bool ran_out_of_time() const { return deadline_ == std::chrono::steady_clock::time_point::min(); }
  // Whether it was the sooner end that made it give up.
  bool ended_sooner() const { return ended_sooner_; }

 private:
  const SchemaPatterns& patterns_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point sooner_ = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* sooner_applies_ = nullptr;
  bool ended_sooner_ = false;
};

// JSON Schema's "date" (2024-02-29), "time" (16:52:45Z, 16:52:45.5+02:00) and "date-time"
// (the two joined by T or t). A day may be 29 in any February, as the schema library allows.
bool is_schema_date(std::string_view text);
bool is_schema_time(std::string_view text);
bool is_schema_date_time(std::string_view text);

}  // namespace kestu::server
