#include "server/systems/schema_strings.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A hexadecimal digit's value, or -1.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// ----- Reading an ECMAScript pattern ------------------------------------------------------
//
// The grammar is ECMAScript's with the "u" flag: what it refuses is no pattern. What it reads
// becomes a tree of terms; each character, class and assertion is written out in the part of
// PCRE2's syntax that means the same (code points as \x{...}, classes spelled out, groups by
// number), so no PCRE2 construct that ECMAScript lacks is ever reached.

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
// PCRE2 counts repetitions in braces up to this, and nests groups as deep as this.
constexpr std::uint64_t max_count = 65535;
constexpr std::size_t max_nesting = 250;

enum class GroupKind : std::uint8_t { capture, plain, ahead, not_ahead, behind, not_behind };

struct Term;
using Alternative = std::vector<Term>;
using Disjunction = std::vector<Alternative>;

struct Term {
  std::string leaf;  // PCRE2's text of a character, class or assertion; empty for the others
  bool is_group = false;
  bool is_reference = false;
  bool is_assertion = false;  // ^ $ \b \B: a leaf that takes no character
  GroupKind group = GroupKind::plain;
  int number = 0;  // a capture group's number, or the one a back reference names
  Disjunction body;
  std::uint64_t min = 1, max = 1;
  bool lazy = false;
  // The capture groups inside a group (itself included) are numbered first to last, in order.
  int first = 0, last = -1;
  // Filled in after reading: the groups referred back to that one pass of the term certainly
  // sets, in order.
  std::vector<int> sets;

  bool holds_group(int group) const { return first <= group && group <= last; }
};

// The code points of ECMAScript's \d, \w and \s (its WhiteSpace and LineTerminator), in order.
using Ranges = std::span<const std::pair<char32_t, char32_t>>;
constexpr std::pair<char32_t, char32_t> digits[] = {{0x30, 0x39}};
constexpr std::pair<char32_t, char32_t> word_characters[] = {{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}};
constexpr std::pair<char32_t, char32_t> white_space[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
};

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// What matches nothing. (PCRE2 10.42 lets a repeated empty class fail even where it is
// repeated no times: ^x[]*$ missed "x".)
constexpr std::string_view never = "(?:(?!))";

// A range of code points as PCRE2 reads it inside a class. Surrogates never occur in the UTF-8
// text matched, and PCRE2 refuses to name them, so they are left out.
void write_range(char32_t low, char32_t high, std::string& out) {
  auto one = [&](char32_t from, char32_t to) {
    if (from > to) return;
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(from));
    if (to != from) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(to));
  };
  one(low, std::min<char32_t>(high, 0xD7FF));
  one(std::max<char32_t>(low, 0xE000), high);
}

// A set as ranges inside a class.
std::string ranges_of(Ranges set) {
  std::string out;
  for (const auto& [low, high] : set) write_range(low, high, out);
  return out;
}

// A class's code points as ranges, in any order.
using CodePoints = std::vector<std::pair<char32_t, char32_t>>;

// In order, apart and without surrogates.
void normalize(CodePoints& points) {
  std::ranges::sort(points);
  CodePoints merged;
  for (auto [low, high] : points) {
    if (!merged.empty() && low <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, high);
    else merged.emplace_back(low, high);
  }
  points.clear();
  for (auto [low, high] : merged) {
    if (low < 0xD800) points.emplace_back(low, std::min<char32_t>(high, 0xD7FF));
    if (high > 0xDFFF) points.emplace_back(std::max<char32_t>(low, 0xE000), high);
  }
}

// Every code point outside a normalized set, normalized.
CodePoints complement(Ranges set) {
  CodePoints out;
  char32_t next = 0;
  for (const auto& [low, high] : set) {
    if (low > next) out.emplace_back(next, low - 1);
    next = high + 1;
  }
  if (next <= 0x10FFFF) out.emplace_back(next, 0x10FFFF);
  normalize(out);
  return out;
}

// The most ranges one PCRE2 class holds: it tries them one after another for each character,
// so a longer class is split into classes of this many, tried as alternatives, each of which
// first compares the character with its lowest and highest code point.
constexpr std::size_t class_ranges = 128;

// Where matching reads the clock: before whatever may take time in proportion to the text.
constexpr std::string_view clock_check = "(?C)";

// A class with its code points and its properties' text (\p{..} and \P{..}), or every
// character outside it. Sets such as \D are spelled out as code points: PCRE2 10.42 lets
// [^\p{L}\D] match U+FEFF.
std::string class_text(CodePoints points, std::string_view properties, bool negated) {
  normalize(points);
  if (negated && properties.empty()) {
    points = complement(points);
    negated = false;
  }
  if (points.empty() && properties.empty() && !negated) return std::string(never);
  std::vector<std::string> classes;
  for (std::size_t from = 0; from < points.size() || classes.empty(); from += class_ranges) {
    std::string items;
    for (std::size_t n = from; n < std::min(points.size(), from + class_ranges); ++n)
      write_range(points[n].first, points[n].second, items);
    if (points.size() <= class_ranges) items += properties;
    classes.push_back(std::move(items));
  }
  if (classes.size() == 1) return fmt::format("[{}{}]", negated ? "^" : "", classes.front());
  std::string alternatives;
  for (const std::string& items : classes) alternatives += fmt::format("{}[{}]", alternatives.empty() ? "" : "|", items);
  if (negated) return fmt::format("(?:{}(?!{})[^{}])", clock_check, alternatives, properties);
  if (!properties.empty()) alternatives += fmt::format("|[{}]", properties);
  return fmt::format("(?:{}{})", clock_check, alternatives);
}

// General_Category values by every name ECMAScript accepts, with the short one PCRE2 reads.
struct CategoryName {
  std::string_view name, pcre2;
};
constexpr CategoryName category_names[] = {
    {"C", "C"}, {"Other", "C"}, {"Cc", "Cc"}, {"Control", "Cc"}, {"cntrl", "Cc"}, {"Cf", "Cf"},
    {"Format", "Cf"}, {"Cn", "Cn"}, {"Unassigned", "Cn"}, {"Co", "Co"}, {"Private_Use", "Co"},
    {"Cs", "Cs"}, {"Surrogate", "Cs"}, {"L", "L"}, {"Letter", "L"}, {"LC", "LC"},
    {"Cased_Letter", "LC"}, {"Ll", "Ll"}, {"Lowercase_Letter", "Ll"}, {"Lm", "Lm"},
    {"Modifier_Letter", "Lm"}, {"Lo", "Lo"}, {"Other_Letter", "Lo"}, {"Lt", "Lt"},
    {"Titlecase_Letter", "Lt"}, {"Lu", "Lu"}, {"Uppercase_Letter", "Lu"}, {"M", "M"},
    {"Mark", "M"}, {"Combining_Mark", "M"}, {"Mc", "Mc"}, {"Spacing_Mark", "Mc"}, {"Me", "Me"},
    {"Enclosing_Mark", "Me"}, {"Mn", "Mn"}, {"Nonspacing_Mark", "Mn"}, {"N", "N"},
    {"Number", "N"}, {"Nd", "Nd"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Nl", "Nl"},
    {"Letter_Number", "Nl"}, {"No", "No"}, {"Other_Number", "No"}, {"P", "P"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Pc", "Pc"}, {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"}, {"Dash_Punctuation", "Pd"}, {"Pe", "Pe"}, {"Close_Punctuation", "Pe"},
    {"Pf", "Pf"}, {"Final_Punctuation", "Pf"}, {"Pi", "Pi"}, {"Initial_Punctuation", "Pi"},
    {"Po", "Po"}, {"Other_Punctuation", "Po"}, {"Ps", "Ps"}, {"Open_Punctuation", "Ps"},
    {"S", "S"}, {"Symbol", "S"}, {"Sc", "Sc"}, {"Currency_Symbol", "Sc"}, {"Sk", "Sk"},
    {"Modifier_Symbol", "Sk"}, {"Sm", "Sm"}, {"Math_Symbol", "Sm"}, {"So", "So"},
    {"Other_Symbol", "So"}, {"Z", "Z"}, {"Separator", "Z"}, {"Zl", "Zl"},
    {"Line_Separator", "Zl"}, {"Zp", "Zp"}, {"Paragraph_Separator", "Zp"}, {"Zs", "Zs"},
    {"Space_Separator", "Zs"},
};

// The binary properties ECMAScript names, by their long and short names.
constexpr std::string_view binary_properties[] = {
    "ASCII", "ASCII_Hex_Digit", "AHex", "Alphabetic", "Alpha", "Any", "Assigned", "Bidi_Control",
    "Bidi_C", "Bidi_Mirrored", "Bidi_M", "Case_Ignorable", "CI", "Cased", "Changes_When_Casefolded",
    "CWCF", "Changes_When_Casemapped", "CWCM", "Changes_When_Lowercased", "CWL",
    "Changes_When_NFKC_Casefolded", "CWKCF", "Changes_When_Titlecased", "CWT",
    "Changes_When_Uppercased", "CWU", "Dash", "Default_Ignorable_Code_Point", "DI", "Deprecated",
    "Dep", "Diacritic", "Dia", "Emoji", "Emoji_Component", "EComp", "Emoji_Modifier", "EMod",
    "Emoji_Modifier_Base", "EBase", "Emoji_Presentation", "EPres", "Extended_Pictographic",
    "ExtPict", "Extender", "Ext", "Grapheme_Base", "Gr_Base", "Grapheme_Extend", "Gr_Ext",
    "Hex_Digit", "Hex", "IDS_Binary_Operator", "IDSB", "IDS_Trinary_Operator", "IDST",
    "ID_Continue", "IDC", "ID_Start", "IDS", "Ideographic", "Ideo", "Join_Control", "Join_C",
    "Logical_Order_Exception", "LOE", "Lowercase", "Lower", "Math", "Noncharacter_Code_Point",
    "NChar", "Pattern_Syntax", "Pat_Syn", "Pattern_White_Space", "Pat_WS", "Quotation_Mark",
    "QMark", "Radical", "Regional_Indicator", "RI", "Sentence_Terminal", "STerm", "Soft_Dotted",
    "SD", "Terminal_Punctuation", "Term", "Unified_Ideograph", "UIdeo", "Uppercase", "Upper",
    "Variation_Selector", "VS", "White_Space", "space", "XID_Continue", "XIDC", "XID_Start", "XIDS",
};

bool is_property_name_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::optional<std::string_view> category_of(std::string_view name) {
  for (const auto& category : category_names)
    if (category.name == name) return category.pcre2;
  return std::nullopt;
}

// A fault met while reading: the text is no ECMAScript pattern, or one PCRE2 cannot match.
struct Fault {
  bool unmatchable = false;
  std::string reason;
};

class PatternReader {
 public:
  explicit PatternReader(std::string_view text) : text_(text) {}

  int groups() const { return groups_; }
  // The groups back references name, in order.
  std::vector<int> referenced() {
    std::ranges::sort(references_);
    references_.erase(std::unique(references_.begin(), references_.end()), references_.end());
    return references_;
  }

  std::optional<Fault> read(Disjunction& out) {
    if (!shared::is_valid_utf8(text_)) return Fault{false, "it is not UTF-8"};
    count_groups();
    if (names_repeat_) return Fault{false, "two groups have the same name"};
    if (!disjunction(out, 0)) return fault_;
    if (at_ < text_.size()) return Fault{false, "a \")\" closes no group"};
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int groups_ = 0;         // capture groups, all of them, counted before reading
  int opened_ = 0;         // capture groups opened so far
  std::map<std::string, int> names_;
  bool names_repeat_ = false;
  std::vector<int> references_;
  Fault fault_;

  bool fail(std::string reason) {
    fault_ = Fault{false, std::move(reason)};
    return false;
  }
  bool cannot_match(std::string reason) {
    fault_ = Fault{true, std::move(reason)};
    return false;
  }
  bool at_end() const { return at_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  bool next_is(std::string_view what) const { return text_.substr(at_).starts_with(what); }

  // Back references may name groups further on, so the groups and their names come first.
  void count_groups() {
    bool in_class = false;
    for (std::size_t n = 0; n < text_.size(); ++n) {
      const char c = text_[n];
      if (c == '\\') ++n;
      else if (in_class) in_class = c != ']';
      else if (c == '[') in_class = true;
      else if (c == '(' && (n + 1 == text_.size() || text_[n + 1] != '?')) ++groups_;
      else if (c == '(' && text_.substr(n + 1, 2) == "?<" && n + 3 < text_.size() && text_[n + 3] != '=' &&
               text_[n + 3] != '!') {
        ++groups_;
        const std::size_t saved = at_;
        at_ = n + 3;
        if (auto name = group_name()) names_repeat_ |= !names_.emplace(std::move(*name), groups_).second;
        at_ = saved;
        fault_ = {};  // a faulty name is reported where it is read
      }
    }
  }

  bool disjunction(Disjunction& out, std::size_t depth) {
    out.emplace_back();
    while (!at_end() && peek() != ')') {
      if (peek() == '|') {
        ++at_;
        out.emplace_back();
        continue;
      }
      if (!term(out.back(), depth)) return false;
    }
    return true;
  }

  bool term(Alternative& out, std::size_t depth) {
    Term term;
    bool quantifiable = true;
    const char c = peek();
    if (c == '^' || c == '$') {
      term.leaf = c;
      term.is_assertion = true;
      ++at_;
      quantifiable = false;
    } else if (next_is("\\b") || next_is("\\B")) {
      term.leaf = text_.substr(at_, 2);
      term.is_assertion = true;
      at_ += 2;
      quantifiable = false;
    } else if (c == '(') {
      if (!group(term, depth)) return false;
      quantifiable = term.group == GroupKind::capture || term.group == GroupKind::plain;
    } else if (c == '.') {
      ++at_;
      term.leaf = "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
    } else if (c == '[') {
      if (!character_class(term.leaf)) return false;
    } else if (c == '\\') {
      ++at_;
      if (!atom_escape(term)) return false;
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      return fail("nothing to repeat");
    } else if (c == ']' || c == '}') {
      return fail(fmt::format("a lone \"{}\"", c));
    } else {
      term.leaf = literal(shared::next_scalar(text_, at_));
    }
    if (!quantifier(term)) return false;
    if (!quantifiable && (term.min != 1 || term.max != 1)) return fail("an assertion cannot be repeated");
    out.push_back(std::move(term));
    return true;
  }

  static std::string literal(char32_t c) {
    if (is_surrogate(c)) return std::string(never);  // never in UTF-8 text
    if (c < 0x80 && (is_digit(static_cast<char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
      return std::string(1, static_cast<char>(c));
    return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
  }

  bool group(Term& term, std::size_t depth) {
    if (depth + 1 > max_nesting)
      return cannot_match(fmt::format("it nests groups more than {} deep", max_nesting));
    term.is_group = true;
    ++at_;
    struct Opener {
      std::string_view text;
      GroupKind kind;
    };
    static constexpr Opener openers[] = {{"?:", GroupKind::plain},      {"?=", GroupKind::ahead},
                                         {"?!", GroupKind::not_ahead},  {"?<=", GroupKind::behind},
                                         {"?<!", GroupKind::not_behind}};
    term.group = GroupKind::capture;
    bool known = false;
    for (const auto& opener : openers)
      if (next_is(opener.text)) {
        term.group = opener.kind;
        at_ += opener.text.size();
        known = true;
        break;
      }
    if (!known && next_is("?<")) {
      at_ += 2;
      if (!group_name()) return false;
    } else if (!known && peek() == '?') {
      return fail("an unknown kind of group");
    }
    if (term.group == GroupKind::capture) term.number = ++opened_;
    term.first = term.group == GroupKind::capture ? opened_ : opened_ + 1;
    if (!disjunction(term.body, depth + 1)) return false;
    term.last = opened_;
    if (peek() != ')') return fail("a group is not closed");
    ++at_;
    return true;
  }

  // RegExpIdentifierName and its closing ">", with \u escapes decoded.
  std::optional<std::string> group_name() {
    std::string name;
    for (bool first = true;; first = false) {
      if (at_end()) {
        fail("a group name is not closed");
        return std::nullopt;
      }
      char32_t c;
      if (peek() == '>' && !first) {
        ++at_;
        return name;
      }
      if (peek() == '\\') {
        ++at_;
        auto escaped = peek() == 'u' ? unicode_escape() : std::nullopt;
        if (!escaped) {
          fail("an invalid group name");
          return std::nullopt;
        }
        c = *escaped;
      } else {
        c = shared::next_scalar(text_, at_);
      }
      const bool fits = c == '$' || c == '_' ||
                        (first ? u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START)
                               : c == 0x200C || c == 0x200D ||
                                     u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE));
      if (!fits) {
        fail("an invalid group name");
        return std::nullopt;
      }
      shared::append_utf8(name, c);
    }
  }

  // A quantifier after an atom, if there is one: *, +, ?, {n}, {n,}, {n,m}, each maybe lazy.
  bool quantifier(Term& term) {
    const char c = peek();
    if (c == '*') term.min = 0, term.max = unbounded;
    else if (c == '+') term.min = 1, term.max = unbounded;
    else if (c == '?') term.min = 0, term.max = 1;
    else if (c != '{') return true;
    if (c != '{') {
      ++at_;
    } else {
      std::size_t n = at_ + 1;
      auto number = [&](std::uint64_t& value) {
        const std::size_t start = n;
        value = 0;
        for (; n < text_.size() && is_digit(text_[n]); ++n)
          value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text_[n] - '0'), unbounded / 20);
        return n > start;
      };
      if (!number(term.min)) return fail("a lone \"{\"");
      term.max = term.min;
      if (n < text_.size() && text_[n] == ',') {
        ++n;
        if (!number(term.max)) term.max = unbounded;
      }
      if (n >= text_.size() || text_[n] != '}') return fail("a lone \"{\"");
      at_ = n + 1;
      if (term.max < term.min) return fail("the numbers of a quantifier are out of order");
      if (term.min > max_count || (term.max != unbounded && term.max > max_count))
        return cannot_match(fmt::format("it counts repetitions past {}", max_count));
    }
    if (peek() == '?') {
      term.lazy = true;
      ++at_;
    }
    return true;
  }

  // After a backslash outside a class.
  bool atom_escape(Term& term) {
    const char c = peek();
    if (c >= '1' && c <= '9') {
      std::uint64_t number = 0;
      while (!at_end() && is_digit(peek()))
        number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(text_[at_++] - '0'), 1u << 30);
      if (number > static_cast<std::uint64_t>(groups_)) return fail("a back reference to no group");
      term.is_reference = true;
      term.number = static_cast<int>(number);
      references_.push_back(term.number);
      return true;
    }
    if (c == 'k') {
      ++at_;
      if (peek() != '<') return fail("\"\\k\" without a group name");
      ++at_;
      auto name = group_name();
      if (!name) return false;
      auto named = names_.find(*name);
      if (named == names_.end()) return fail("a back reference to no group");
      term.is_reference = true;
      term.number = named->second;
      references_.push_back(term.number);
      return true;
    }
    if (class_escape(term.leaf, nullptr)) return true;
    if (!fault_.reason.empty()) return false;
    auto character = character_escape();
    if (!character) return false;
    term.leaf = literal(*character);
    return true;
  }

  // \d \D \w \W \s \S \p{...} \P{...} after a backslash, written on its own, or inside a class
  // (`in_class`: the code points of a set, the text of a property). False when the escape is
  // none of these, or is a faulty property (then with a fault).
  bool class_escape(std::string& out, CodePoints* in_class) {
    const char c = peek();
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'd' || lower == 'w' || lower == 's') {
      ++at_;
      const Ranges set = lower == 'd' ? Ranges(digits) : lower == 'w' ? Ranges(word_characters) : Ranges(white_space);
      const bool negated = c != lower;
      if (!in_class) out += fmt::format("[{}{}]", negated ? "^" : "", ranges_of(set));
      else if (negated) std::ranges::copy(complement(set), std::back_inserter(*in_class));
      else std::ranges::copy(set, std::back_inserter(*in_class));
      return true;
    }
    if (c != 'p' && c != 'P') return false;
    ++at_;
    bool negated = c == 'P';
    if (peek() != '{') return fail("\"\\p\" without a property in braces");
    const std::size_t close = text_.find('}', at_);
    if (close == std::string_view::npos) return fail("an invalid property name");
    const std::string_view inside = text_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    const std::size_t equals = inside.find('=');
    const std::string_view name = inside.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : inside.substr(equals + 1);
    if (!std::ranges::all_of(name, is_property_name_character) ||
        !std::ranges::all_of(value, is_property_name_character) || name.empty() ||
        (equals != std::string_view::npos && value.empty()))
      return fail("an invalid property name");
    std::string property;
    if (equals == std::string_view::npos) {
      if (auto category = category_of(name)) {
        property = *category;
      } else if (name == "Assigned") {
        property = "Cn";
        negated = !negated;
      } else if (std::ranges::find(binary_properties, name) != std::end(binary_properties)) {
        property = name;
      } else {
        return fail("an invalid property name");
      }
    } else if (name == "General_Category" || name == "gc") {
      auto category = category_of(value);
      if (!category) return fail("an invalid property name");
      property = *category;
    } else if (name == "Script" || name == "sc") {
      property = fmt::format("sc:{}", value);
    } else if (name == "Script_Extensions" || name == "scx") {
      property = fmt::format("scx:{}", value);
    } else {
      return fail("an invalid property name");
    }
    out += fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', property);
    return true;
  }

  // \uXXXX (two of them for a surrogate pair), \u{X...}; at the "u".
  std::optional<char32_t> unicode_escape() {
    auto hex = [&](std::size_t from, std::size_t count) -> std::optional<char32_t> {
      if (from + count > text_.size()) return std::nullopt;
      char32_t value = 0;
      for (std::size_t n = from; n < from + count; ++n) {
        const int digit = hex_value(text_[n]);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(digit);
      }
      return value;
    };
    if (peek(1) == '{') {
      const std::size_t close = text_.find('}', at_ + 2);
      if (close == std::string_view::npos || close == at_ + 2) return std::nullopt;
      char32_t value = 0;
      for (std::size_t n = at_ + 2; n < close; ++n) {
        auto digit = hex(n, 1);
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
        if (value > 0x10FFFF) return std::nullopt;
      }
      at_ = close + 1;
      return value;
    }
    auto unit = hex(at_ + 1, 4);
    if (!unit) return std::nullopt;
    at_ += 5;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && next_is("\\u")) {
      auto trail = hex(at_ + 2, 4);
      if (trail && *trail >= 0xDC00 && *trail <= 0xDFFF) {
        at_ += 6;
        return 0x10000 + ((*unit - 0xD800) << 10) + (*trail - 0xDC00);
      }
    }
    return unit;
  }

  // A CharacterEscape after a backslash: \f \n \r \t \v, \cX, \0, \xHH, \u..., or a syntax
  // character or "/" as itself.
  std::optional<char32_t> character_escape() {
    const char c = peek();
    auto taken = [&](std::size_t length, char32_t value) {
      at_ += length;
      return std::optional<char32_t>(value);
    };
    switch (c) {
      case 'f': return taken(1, 0x0C);
      case 'n': return taken(1, 0x0A);
      case 'r': return taken(1, 0x0D);
      case 't': return taken(1, 0x09);
      case 'v': return taken(1, 0x0B);
      case 'c': {
        const char letter = peek(1);
        if ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z') return taken(2, static_cast<char32_t>(letter) % 32);
        break;
      }
      case '0':
        if (!is_digit(peek(1))) return taken(1, 0);
        break;
      case 'x': {
        const int high = hex_value(peek(1)), low = hex_value(peek(2));
        if (high >= 0 && low >= 0) return taken(3, static_cast<char32_t>(high * 16 + low));
        break;
      }
      case 'u':
        if (auto value = unicode_escape()) return value;
        break;
      default:
        if (c != '\0' && std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos) return taken(1, c);
    }
    fail("an invalid escape");
    return std::nullopt;
  }

  // One atom inside a class: a code point, or a set added to `points` or `properties`.
  bool class_atom(std::optional<char32_t>& character, CodePoints& points, std::string& properties) {
    character.reset();
    if (peek() != '\\') {
      character = shared::next_scalar(text_, at_);
      return true;
    }
    ++at_;
    if (peek() == 'b' || peek() == '-') {
      character = peek() == 'b' ? 0x08 : '-';
      ++at_;
      return true;
    }
    if (class_escape(properties, &points)) return true;
    if (!fault_.reason.empty()) return false;
    character = character_escape();
    return character.has_value();
  }

  bool character_class(std::string& out) {
    ++at_;
    const bool negated = peek() == '^';
    if (negated) ++at_;
    CodePoints points;
    std::string properties;
    for (;;) {
      if (at_end()) return fail("a class is not closed");
      if (peek() == ']') break;
      std::optional<char32_t> low, high;
      if (!class_atom(low, points, properties)) return false;
      if (peek() == '-' && peek(1) != ']' && at_ + 1 < text_.size()) {
        ++at_;
        if (!class_atom(high, points, properties)) return false;
        if (!low || !high) return fail("a class range has a set at one end");
        if (*low > *high) return fail("a class range is out of order");
        points.emplace_back(*low, *high);
        continue;
      }
      if (low) points.emplace_back(*low, *low);
    }
    ++at_;
    out = class_text(std::move(points), properties, negated);
    return true;
  }
};

// ----- What the tree means when matched -------------------------------------------------

bool holds(const std::vector<int>& groups, int number) { return std::ranges::binary_search(groups, number); }

void sort_unique(std::vector<int>& groups) {
  std::ranges::sort(groups);
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
}

// Fills in each term's `sets`, counting only the groups in `referenced`; returns what one pass
// of `body` certainly sets.
std::vector<int> annotate(Disjunction& body, const std::vector<int>& referenced) {
  std::optional<std::vector<int>> every;
  for (Alternative& alternative : body) {
    std::vector<int> sets;
    for (Term& term : alternative) {
      if (term.is_group) {
        term.sets = annotate(term.body, referenced);
        if (term.group == GroupKind::capture && holds(referenced, term.number)) {
          term.sets.push_back(term.number);
          sort_unique(term.sets);
        }
        // A negative assertion that holds has set nothing.
        if (term.group == GroupKind::not_ahead || term.group == GroupKind::not_behind) term.sets.clear();
      }
      if (term.min > 0) sets.insert(sets.end(), term.sets.begin(), term.sets.end());
    }
    sort_unique(sets);
    if (!every) {
      every = std::move(sets);
    } else {
      std::vector<int> both;
      std::ranges::set_intersection(*every, sets, std::back_inserter(both));
      every = std::move(both);
    }
  }
  return every.value_or(std::vector<int>{});
}

bool may_match_nothing(const Disjunction& body);

bool may_match_nothing(const Term& term) {
  if (term.min == 0 || term.is_assertion || term.is_reference) return true;
  if (!term.is_group) return false;
  return term.group != GroupKind::capture && term.group != GroupKind::plain ? true : may_match_nothing(term.body);
}

// Whether one pass of `body` may match the empty string.
bool may_match_nothing(const Disjunction& body) {
  return std::ranges::any_of(body, [](const Alternative& alternative) {
    return std::ranges::all_of(alternative, [](const Term& term) { return may_match_nothing(term); });
  });
}

// ECMAScript clears the groups inside a repetition at the start of each pass, and reads a
// look-behind from right to left; PCRE2 keeps a group's value from the pass before and reads
// left to right. The two agree on every back reference whose group is certainly set again, in
// the same pass, before the reference is met; the others are refused. (A group certainly set
// in the innermost repetition's pass is so in every outer one's, which began before.)
// ECMAScript also undoes a pass past the least count that matches nothing, where PCRE2 keeps
// what it captured: a group of such a repetition is not referred back to after it.
struct ReferenceCheck {
  explicit ReferenceCheck(int groups)
      : certainly_set(static_cast<std::size_t>(groups) + 1, false),
        stale(static_cast<std::size_t>(groups) + 1, false),
        passed_empty(static_cast<std::size_t>(groups) + 1, false) {}

  std::vector<const Term*> repetitions, look_behinds;  // those the walk is inside
  std::vector<bool> certainly_set;  // on the way to where the walk is, in this pass
  std::vector<int> marked;          // what to clear when the walk takes another alternative
  std::vector<bool> stale;          // groups a finished repetition may leave from an earlier pass
  std::vector<bool> passed_empty;   // groups a finished repetition may leave from a pass of nothing
  std::optional<std::string> fault;

  void check(const Disjunction& body) {
    for (const Alternative& alternative : body) {
      const std::size_t before = marked.size();
      for (const Term& term : alternative) {
        if (fault) return;
        if (term.is_reference) reference(term.number);
        if (term.is_group) group(term);
        if (term.min > 0)
          for (int number : term.sets)
            if (!certainly_set[static_cast<std::size_t>(number)]) {
              certainly_set[static_cast<std::size_t>(number)] = true;
              marked.push_back(number);
            }
      }
      for (; marked.size() > before; marked.pop_back()) certainly_set[static_cast<std::size_t>(marked.back())] = false;
    }
  }

  void reference(int number) {
    const auto holds_it = [&](const Term* term) { return term->holds_group(number); };
    if (std::ranges::any_of(look_behinds, holds_it))
      fault = "it refers back, inside a look-behind, to a group of that look-behind";
    else if (passed_empty[static_cast<std::size_t>(number)])
      fault = "it refers back to a group of a repetition whose pass may match nothing";
    else if (std::ranges::any_of(repetitions, holds_it) ? !certainly_set[static_cast<std::size_t>(number)]
                                                         : stale[static_cast<std::size_t>(number)])
      fault = "it refers back to a group that a repetition may have left from an earlier pass";
  }

  void group(const Term& term) {
    const bool behind = term.group == GroupKind::behind || term.group == GroupKind::not_behind;
    const bool repeated = term.max > 1;
    if (behind) look_behinds.push_back(&term);
    if (repeated) repetitions.push_back(&term);
    check(term.body);
    if (repeated) repetitions.pop_back();
    if (behind) look_behinds.pop_back();
    if (repeated)
      for (int number = term.first; number <= term.last; ++number)
        if (!holds(term.sets, number)) stale[static_cast<std::size_t>(number)] = true;
    if (term.max > term.min && may_match_nothing(term.body))
      for (int number = term.first; number <= term.last; ++number) passed_empty[static_cast<std::size_t>(number)] = true;
  }
};

// PCRE2's text for the tree, with `numbers` giving each ECMAScript group its PCRE2 number (0:
// it captures nothing).
void write(const Disjunction& body, const std::vector<int>& numbers, std::string& out) {
  for (std::size_t n = 0; n < body.size(); ++n) {
    if (n > 0) out += '|';
    for (const Term& term : body[n]) {
      const bool repeated = term.min != 1 || term.max != 1;
      // A repetition may run along all the text, a back reference compare as much of it.
      if (repeated || term.is_reference) out += clock_check;
      if (term.is_reference) {
        // In a group of its own when repeated: PCRE2 10.42's JIT fails \g{1}{2} and \g{1}+
        // where group 1 has not matched.
        const int number = numbers[static_cast<std::size_t>(term.number)];
        out += repeated ? fmt::format("(?:\\g{{{}}})", number) : fmt::format("\\g{{{}}}", number);
      } else if (term.is_group) {
        switch (term.group) {
          case GroupKind::capture: out += numbers[static_cast<std::size_t>(term.number)] ? "(" : "(?:"; break;
          case GroupKind::plain: out += "(?:"; break;
          case GroupKind::ahead: out += "(?="; break;
          case GroupKind::not_ahead: out += "(?!"; break;
          case GroupKind::behind: out += "(?<="; break;
          case GroupKind::not_behind: out += "(?<!"; break;
        }
        write(term.body, numbers, out);
        out += ')';
      } else {
        out += term.leaf;
      }
      if (term.min == 0 && term.max == unbounded) out += '*';
      else if (term.min == 1 && term.max == unbounded) out += '+';
      else if (term.min == 0 && term.max == 1) out += '?';
      else if (term.max == unbounded) out += fmt::format("{{{},}}", term.min);
      else if (term.min != 1 || term.max != 1)
        out += term.min == term.max ? fmt::format("{{{}}}", term.min) : fmt::format("{{{},{}}}", term.min, term.max);
      // A count of exactly one is written as no quantifier, which laziness cannot follow.
      if (term.lazy && term.min != term.max) out += '?';
    }
  }
}

std::string not_readable(std::string_view ecmascript, std::string_view reason) {
  return fmt::format("the pattern {} is not a regular expression this server reads ({})",
                     json::debug_quoted(std::string(ecmascript)), reason);
}

std::string not_matchable(std::string_view ecmascript, std::string_view reason) {
  return fmt::format("the pattern {} is a regular expression this server cannot match: {}",
                     json::debug_quoted(std::string(ecmascript)), reason);
}

// The pattern in PCRE2's syntax, or why there is none.
std::expected<std::string, std::string> pcre2_pattern_of(std::string_view ecmascript) {
  Disjunction tree;
  PatternReader reader(ecmascript);
  if (auto fault = reader.read(tree))
    return std::unexpected(fault->unmatchable ? not_matchable(ecmascript, fault->reason)
                                              : not_readable(ecmascript, fault->reason));
  const std::vector<int> referenced = reader.referenced();
  annotate(tree, referenced);
  ReferenceCheck references(reader.groups());
  references.check(tree);
  if (references.fault) return std::unexpected(not_matchable(ecmascript, *references.fault));
  // Only the groups referred back to capture, numbered anew in their order.
  std::vector<int> numbers(static_cast<std::size_t>(reader.groups()) + 1, 0);
  int next = 0;
  for (int number = 1; number <= reader.groups(); ++number)
    if (holds(referenced, number)) numbers[static_cast<std::size_t>(number)] = ++next;
  std::string out;
  out.reserve(ecmascript.size() * 2);
  write(tree, numbers, out);
  return out;
}

// ECMAScript's \d \w \b are ASCII and . and \s are spelled out, so UCP stays off; `$` is the end
// of the text only; a back reference to a group that has not matched matches the empty
// string; [^] is the class of every character.
constexpr std::uint32_t compile_options = PCRE2_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C |
                                          PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF |
                                          PCRE2_ALLOW_EMPTY_CLASS;

// Matching keeps its backtracking on a stack (JIT) or heap (interpreter) of at most this size.
constexpr std::size_t match_memory_limit = 8 * 1024 * 1024;
// The steps of a first try: enough for nearly every match, quick when it is not, however
// long the pattern between two of its steps.
constexpr std::uint32_t first_match_limit = 10'000;
// The clock is read at every so many checks in the pattern, and at each one when the text is
// long enough for a repetition to take a while: about this many characters compared with a
// class's ranges between two readings.
constexpr std::uint64_t work_between_readings = 2'000'000;
constexpr std::uint32_t most_checks_between_readings = 256;

using Clock = std::chrono::steady_clock;

// What the pattern's checks read: a match past the deadline, or past the sooner end while it
// applies, stops.
struct ClockWatch {
  Clock::time_point deadline;
  Clock::time_point sooner = Clock::time_point::max();
  const std::atomic<bool>* sooner_applies = nullptr;
  std::uint32_t stride = 1, until_reading = 1;
  bool expired = false;
  bool ended_sooner = false;
};

bool applies(const std::atomic<bool>* flag) { return !flag || flag->load(std::memory_order_relaxed); }

int read_clock(pcre2_callout_block* /*where*/, void* data) {
  auto& watch = *static_cast<ClockWatch*>(data);
  if (--watch.until_reading > 0) return 0;
  watch.until_reading = watch.stride;
  const Clock::time_point now = Clock::now();
  if (now < watch.deadline && (now < watch.sooner || !applies(watch.sooner_applies))) return 0;
  watch.expired = true;
  watch.ended_sooner = now < watch.deadline;
  return PCRE2_ERROR_CALLOUT;
}

// What matching needs besides the pattern, made once for each thread that matches: making a
// machine stack maps and unmaps memory.
struct Matcher {
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data{pcre2_match_data_create(1, nullptr),
                                                                      pcre2_match_data_free};
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context{pcre2_match_context_create(nullptr),
                                                                               pcre2_match_context_free};
  std::unique_ptr<pcre2_jit_stack, void (*)(pcre2_jit_stack*)> stack{
      pcre2_jit_stack_create(32 * 1024, match_memory_limit, nullptr), pcre2_jit_stack_free};

  Matcher() {
    if (!ready()) return;
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    pcre2_set_heap_limit(context.get(), match_memory_limit / 1024);
  }
  bool ready() const { return data && context && stack; }
};

}  // namespace

void Pcre2Free::operator()(pcre2_real_code_8* code) const noexcept { pcre2_code_free(code); }

std::expected<Regex, std::string> compile_schema_pattern(std::string_view ecmascript) {
  const std::string pcre2 = TRY(pcre2_pattern_of(ecmascript));
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2 10.42 takes \P{Pi}+\P{Cc} for \P{Pi}++\P{Cc}, as if the two had no character in common.
  const bool properties = pcre2.find("\\p{") != std::string::npos || pcre2.find("\\P{") != std::string::npos;
  Regex regex(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre2.data()), pcre2.size(),
                            compile_options | (properties ? PCRE2_NO_AUTO_POSSESS : 0), &error, &offset, nullptr));
  if (!regex) {
    switch (error) {
      case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH:
      case PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED:
      case PCRE2_ERROR_LOOKBEHIND_TOO_LONG:
        return std::unexpected(not_matchable(ecmascript, "it looks behind by a length that is not fixed"));
      case PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY:
        return std::unexpected(not_matchable(ecmascript, "it names a Unicode property this server does not know"));
      default: {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        return std::unexpected(not_matchable(ecmascript, reinterpret_cast<const char*>(message.data())));
      }
    }
  }
  // Where the machine code cannot be made, the interpreter matches, under the heap limit.
  (void)pcre2_jit_compile(regex.get(), PCRE2_JIT_COMPLETE);
  return regex;
}

PatternSearch::PatternSearch(const SchemaPatterns& patterns, std::chrono::steady_clock::duration allowance,
                             std::optional<SoonerEnd> sooner)
    : patterns_(patterns), deadline_(std::chrono::steady_clock::now() + allowance) {
  if (!sooner) return;
  sooner_ = deadline_ - allowance + sooner->after;
  sooner_applies_ = sooner->applies;
}

PatternSearch::~PatternSearch() = default;

std::expected<bool, std::string> PatternSearch::search(const std::string& pattern, std::string_view text) {
  auto compiled = patterns_.find(pattern);
  if (compiled == patterns_.end())
    return std::unexpected(fmt::format("the pattern {} was not read with its schema", json::debug_quoted(pattern)));
  const auto cannot_match = [&](int error) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return std::unexpected(fmt::format("the pattern {} cannot be matched ({})", json::debug_quoted(pattern),
                                       reinterpret_cast<const char*>(message.data())));
  };
  thread_local Matcher matcher;
  if (!matcher.ready()) return cannot_match(PCRE2_ERROR_NOMEMORY);
  // Where the matching must end, as things stand now.
  const auto end_now = [&] { return applies(sooner_applies_) ? std::min(deadline_, sooner_) : deadline_; };
  const auto too_long = [&](bool sooner) {
    // The check has given up, and with it every later match of it, for the first reason.
    if (!ran_out_of_time()) ended_sooner_ = sooner;
    deadline_ = std::chrono::steady_clock::time_point::min();
    return std::unexpected(fmt::format("matching a string against the pattern {} takes too long",
                                       json::debug_quoted(pattern)));
  };
  // PCRE2 has no clock, only a limit on its steps. A match that reaches the limit is tried
  // again from the start with more steps, as many as three quarters of the time left allows
  // at the pace of the last try (a pace is no promise), and at most eight times as many, so all
  // the tries together cost little more than the last.
  // What one step costs may grow as the match goes on (a back reference compares more, a
  // repetition runs further): the checks written into the pattern read the clock as well.
  ClockWatch watch{deadline_, sooner_, sooner_applies_};
  watch.stride = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(work_between_readings / (std::max<std::size_t>(text.size(), 1) * class_ranges), 1,
                                most_checks_between_readings));
  watch.until_reading = watch.stride;
  pcre2_set_callout(matcher.context.get(), read_clock, &watch);
  std::uint32_t limit = first_match_limit;
  for (;;) {
    const Clock::time_point start = Clock::now();
    if (start >= end_now()) return too_long(start < deadline_);
    pcre2_set_match_limit(matcher.context.get(), limit);
    const int result = pcre2_match(compiled->second.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   0, 0, matcher.data.get(), matcher.context.get());
    if (result >= 0) return true;  // 0: more groups matched than the match data holds
    if (result == PCRE2_ERROR_NOMATCH) return false;
    if (watch.expired) return too_long(watch.ended_sooner);
    if (result == PCRE2_ERROR_JIT_STACKLIMIT || result == PCRE2_ERROR_HEAPLIMIT || result == PCRE2_ERROR_DEPTHLIMIT)
      return std::unexpected(fmt::format("matching a string against the pattern {} needs too much memory",
                                         json::debug_quoted(pattern)));
    if (result != PCRE2_ERROR_MATCHLIMIT) return cannot_match(result);
    const Clock::time_point end = Clock::now();
    const double spent = std::chrono::duration<double>(end - start).count();
    const Clock::time_point ends = end_now();
    const double left = std::chrono::duration<double>(ends - end).count();
    if (left <= spent) return too_long(ends < deadline_);  // the next try would have to go further in less time
    const double steps = std::min({limit * (0.75 * left / std::max(spent, 1e-9)), limit * 8.0,
                                   double(std::numeric_limits<std::uint32_t>::max())});
    limit = static_cast<std::uint32_t>(steps);
  }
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
