#include "server/systems/schema_strings.hpp"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestu::server {

namespace {

// ICU keeps a match's backtracking on the heap; past this it stops the match.
constexpr std::int32_t match_memory_limit = 8 * 1024 * 1024;

constexpr std::string_view word_characters = "a-zA-Z0-9_";
constexpr std::string_view space_characters = "\\t\\n\\x{0B}\\f\\r\\x{FEFF}\\p{Z}";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_punctuation(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && !is_ascii_letter(c) && !is_digit(c);
}

bool hex_digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t n = at; n < at + count; ++n)
    if (!is_hex_digit(text[n])) return false;
  return true;
}

// How long a quantifier `{n}`, `{n,}` or `{n,m}` starting at `at` is; 0 where the brace
// quantifies nothing and so stands for itself.
std::size_t braces_quantifier_length(std::string_view text, std::size_t at) {
  std::size_t n = at + 1;
  auto digits = [&] {
    const std::size_t start = n;
    while (n < text.size() && is_digit(text[n])) ++n;
    return n > start;
  };
  if (!digits()) return 0;
  if (n < text.size() && text[n] == ',') {
    ++n;
    digits();
  }
  return n < text.size() && text[n] == '}' ? n + 1 - at : 0;
}

// ECMAScript's escapes for one character: "\v", "\0", "\xhh", "\uhhhh", "\u{h...}", "\cX".
// Writes ICU's form of the escape at `at` (the letter after the backslash) and says how many
// characters it took, or 0 when it is not one of them.
std::size_t character_escape(std::string_view text, std::size_t at, std::string& out) {
  const char letter = text[at];
  if (letter == 'v') {
    out += "\\x{0B}";
    return 1;
  }
  if (letter == '0' && (at + 1 == text.size() || !is_digit(text[at + 1]))) {
    out += "\\x{00}";
    return 1;
  }
  if (letter == 'x' && hex_digits_at(text, at + 1, 2)) {
    out += "\\x";
    out += text.substr(at + 1, 2);
    return 3;
  }
  if (letter == 'u' && hex_digits_at(text, at + 1, 4)) {
    out += "\\u";
    out += text.substr(at + 1, 4);
    return 5;
  }
  if (letter == 'u' && at + 1 < text.size() && text[at + 1] == '{') {
    std::size_t end = at + 2;
    while (end < text.size() && is_hex_digit(text[end])) ++end;
    if (end > at + 2 && end < text.size() && text[end] == '}') {
      out += "\\x{";
      out += text.substr(at + 2, end - at - 2);
      out += '}';
      return end + 1 - at;
    }
  }
  if (letter == 'c' && at + 1 < text.size() && is_ascii_letter(text[at + 1])) {
    out += "\\c";
    out += text[at + 1];
    return 2;
  }
  if (letter == 'f' || letter == 'n' || letter == 'r' || letter == 't') {
    out += '\\';
    out += letter;
    return 1;
  }
  return 0;
}

// Writes a character taken as itself.
void literal(char c, std::string& out) {
  if (is_ascii_punctuation(c)) out += '\\';
  out += c;
}

}  // namespace

void RegexCloser::operator()(URegularExpression* regex) const noexcept { uregex_close(regex); }

std::string icu_syntax_of(std::string_view text) {
  const std::string word = fmt::format("[{}]", word_characters);
  const std::string at_word_boundary =
      fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", word);
  const std::string inside_word = fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", word);
  std::string out;
  out.reserve(text.size() * 2);
  bool in_class = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      if (++at == text.size()) {
        out += '\\';  // a lone backslash at the end: ICU refuses it, as ECMAScript does
        break;
      }
      if (std::size_t taken = character_escape(text, at, out)) {
        at += taken - 1;
        continue;
      }
      const char letter = text[at];
      const bool range_follows = in_class && at + 1 < text.size() && text[at + 1] == '-';
      auto set = [&](std::string_view characters, bool negated) {
        if (in_class && !negated) out += characters;
        else out += fmt::format("[{}{}]", negated ? "^" : "", characters);
        if (range_follows) {  // a class escape cannot start a range: the dash is itself
          out += "\\-";
          ++at;
        }
      };
      switch (letter) {
        case 'd': set("0-9", false); break;
        case 'D': set("0-9", true); break;
        case 'w': set(word_characters, false); break;
        case 'W': set(word_characters, true); break;
        case 's': set(space_characters, false); break;
        case 'S': set(space_characters, true); break;
        case 'b': out += in_class ? "\\x{08}" : at_word_boundary; break;
        case 'B': out += in_class ? "B" : inside_word; break;
        case 'k':
          out += "\\k";
          break;
        case 'p':
        case 'P': {  // a Unicode property, its name in braces
          const std::size_t close = text.find('}', at);
          const bool named = at + 1 < text.size() && text[at + 1] == '{' && close != std::string_view::npos;
          out += '\\';
          out += named ? text.substr(at, close + 1 - at) : text.substr(at, 1);
          if (named) at = close;
          break;
        }
        default:
          if (is_digit(letter) && !in_class) {  // a back reference
            out += '\\';
            out += letter;
          } else {
            literal(letter, out);
          }
      }
      continue;
    }
    if (in_class) {
      if (c == ']') {
        out += ']';
        in_class = false;
      } else if (c == '-') {
        out += '-';
      } else {
        literal(c, out);
      }
      continue;
    }
    switch (c) {
      case '[': {
        const bool negated = at + 1 < text.size() && text[at + 1] == '^';
        const std::size_t first = at + (negated ? 2 : 1);
        if (first < text.size() && text[first] == ']') {  // [] matches nothing, [^] anything
          out += negated ? "(?s:.)" : "(?!)";
          at = first;
          break;
        }
        out += negated ? "[^" : "[";
        at = first - 1;
        in_class = true;
        break;
      }
      case '$': out += "\\z"; break;
      case '.': out += "[^\\n\\r\\x{2028}\\x{2029}]"; break;
      case '{':
        if (std::size_t length = braces_quantifier_length(text, at)) {
          out += text.substr(at, length);
          at += length - 1;
        } else {
          out += "\\{";
        }
        break;
      case '}':
      case ']': literal(c, out); break;
      default: out += c;
    }
  }
  return out;
}

std::expected<Regex, std::string> compile_schema_pattern(std::string_view ecmascript) {
  const std::string icu = icu_syntax_of(ecmascript);
  UErrorCode status = U_ZERO_ERROR;
  UText* source = utext_openUTF8(nullptr, icu.data(), static_cast<std::int64_t>(icu.size()), &status);
  UParseError where{};
  Regex regex(uregex_openUText(source, 0, &where, &status));
  utext_close(source);
  if (U_FAILURE(status))
    return std::unexpected(fmt::format("the pattern {} is not a regular expression this server reads ({})",
                                       json::debug_quoted(std::string(ecmascript)), u_errorName(status)));
  return regex;
}

namespace {

UBool U_CALLCONV within_allowance(const void* deadline, std::int32_t) {
  return std::chrono::steady_clock::now() < *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
}

}  // namespace

PatternSearch::PatternSearch(const SchemaPatterns& patterns, std::chrono::steady_clock::duration allowance)
    : patterns_(patterns), deadline_(std::chrono::steady_clock::now() + allowance) {}

PatternSearch::~PatternSearch() {
  clones_.clear();  // they read the text
  if (text_) utext_close(text_);
}

std::expected<bool, std::string> PatternSearch::search(const std::string& pattern, std::string_view text) {
  auto compiled = patterns_.find(pattern);
  if (compiled == patterns_.end())
    return std::unexpected(fmt::format("the pattern {} was not read with its schema", json::debug_quoted(pattern)));
  UErrorCode status = U_ZERO_ERROR;
  Regex& clone = clones_[compiled->second.get()];
  if (!clone) {
    clone.reset(uregex_clone(compiled->second.get(), &status));
    uregex_setStackLimit(clone.get(), match_memory_limit, &status);
    uregex_setMatchCallback(clone.get(), within_allowance, &deadline_, &status);
    if (U_FAILURE(status)) {
      clone.reset();
      return std::unexpected(fmt::format("the pattern {} cannot be matched ({})", json::debug_quoted(pattern),
                                         u_errorName(status)));
    }
  }
  const auto too_long = [&] {
    return std::unexpected(fmt::format("matching a string against the pattern {} takes too long",
                                       json::debug_quoted(pattern)));
  };
  // The matcher looks at the clock only every few thousand steps: short matches add up.
  if (std::chrono::steady_clock::now() >= deadline_) return too_long();
  text_ = utext_openUTF8(text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
  uregex_setUText(clone.get(), text_, &status);
  const bool found = uregex_find(clone.get(), 0, &status);
  if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT) return too_long();
  if (status == U_REGEX_STACK_OVERFLOW)
    return std::unexpected(fmt::format("matching a string against the pattern {} needs too much memory",
                                       json::debug_quoted(pattern)));
  if (U_FAILURE(status))
    return std::unexpected(fmt::format("the pattern {} cannot be matched ({})", json::debug_quoted(pattern),
                                       u_errorName(status)));
  return found;
}

namespace {

// Reads `count` digits at `at` as a number, or -1.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int number = 0;
  for (std::size_t n = at; n < at + count; ++n) {
    if (!is_digit(text[n])) return -1;
    number = number * 10 + (text[n] - '0');
  }
  return number;
}

int days_in_month(int month) {
  if (month == 2) return 29;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

// A year of any number of digits, then "-MM-DD"; how much of `text` it takes, or 0.
std::size_t date_length(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_digit(text[at])) ++at;
  if (at == 0 || at + 6 > text.size() || text[at] != '-' || text[at + 3] != '-') return 0;
  const int month = number_at(text, at + 1, 2);
  const int day = number_at(text, at + 4, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month)) return 0;
  return at + 6;
}

bool is_time_of_day(std::string_view text) {
  auto two_digits_below = [&](std::size_t at, int bound) {
    const int number = number_at(text, at, 2);
    return number >= 0 && number < bound;
  };
  if (text.size() < 9 || text[2] != ':' || text[5] != ':') return false;
  if (!two_digits_below(0, 24) || !two_digits_below(3, 60) || !two_digits_below(6, 61)) return false;
  std::size_t at = 8;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == first) return false;
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         number_at(zone, 1, 2) >= 0 && number_at(zone, 1, 2) < 24 && number_at(zone, 4, 2) >= 0 &&
         number_at(zone, 4, 2) < 60;
}

}  // namespace

bool is_schema_date(std::string_view text) {
  const std::size_t length = date_length(text);
  return length != 0 && length == text.size();
}

bool is_schema_time(std::string_view text) { return is_time_of_day(text); }

bool is_schema_date_time(std::string_view text) {
  const std::size_t length = date_length(text);
  return length != 0 && length < text.size() && (text[length] == 'T' || text[length] == 't') &&
         is_time_of_day(text.substr(length + 1));
}

}  // namespace kestu::server
