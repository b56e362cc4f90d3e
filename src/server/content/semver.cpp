/*
 * Parses versions and requirements, and decides whether one meets the other. The parsers share a
 * string_view called `rest`: each helper takes its piece off the front and leaves the remainder to
 * the next, and the public parsers fail if something is left over. Matching rests on
 * compare_versions: most operators become a lower and an upper bound compared by precedence, while
 * partial versions are sometimes matched by their numbers alone. requirement_matches adds the
 * pre-release rule at the end, so comparator_matches by itself may accept a pre-release that the
 * requirement as a whole refuses.
 */
#include "server/content/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kestu::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty text is not numeric, although all_of alone would say yes.
bool is_numeric(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

void skip_spaces(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
}

// A decimal number without leading zeros, taken from the front of `rest`.
std::expected<std::uint64_t, std::string> take_number(std::string_view& rest, std::string_view what) {
  std::size_t length = 0;
  while (length < rest.size() && is_digit(rest[length])) ++length;
  if (length == 0) {
    if (rest.empty()) return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", what));
    return std::unexpected(fmt::format("unexpected character '{}' while parsing {} version number", rest.front(), what));
  }
  // A single "0" is a valid number; "01" is not.
  if (length > 1 && rest.front() == '0') return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t number = 0;
  // The span holds nothing but digits and is not empty, so the one fault left is a value too large
  // for 64 bits.
  auto [end, fault] = std::from_chars(rest.data(), rest.data() + length, number);
  if (fault != std::errc{}) return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
  rest.remove_prefix(length);
  return number;
}

// Dot-separated identifiers up to the first character that cannot belong to them.
std::expected<std::vector<std::string>, std::string> take_identifiers(std::string_view& rest, std::string_view what,
                                                                      bool numbers_without_zero) {
  std::vector<std::string> identifiers;
  while (true) {
    std::size_t length = 0;
    while (length < rest.size() && is_ident_char(rest[length])) ++length;
    auto identifier = rest.substr(0, length);
    // Reached for "1.0.0-" with nothing after the hyphen, and for the gap in "a..b" once the first
    // dot is taken.
    if (identifier.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
    // Applies to purely numeric identifiers: "01" is refused, "0" and "0a" pass. Build metadata
    // turns the check off, so "+build.01" is accepted. compare_versions relies on this rule when
    // it compares numbers by length.
    if (numbers_without_zero && is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')
      return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
    identifiers.emplace_back(identifier);
    rest.remove_prefix(length);
    if (rest.empty() || rest.front() != '.') return identifiers;
    rest.remove_prefix(1);
  }
}

// `next` names the number expected after the dot and appears only in the end-of-input message.
std::expected<void, std::string> expect_dot(std::string_view& rest, std::string_view next) {
  if (rest.empty()) return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", next));
  if (rest.front() != '.') return std::unexpected(fmt::format("unexpected character '{}' after version number", rest.front()));
  rest.remove_prefix(1);
  return {};
}

// Pre-release and build metadata after the patch number, when present.
std::expected<std::vector<std::string>, std::string> take_pre_and_build(std::string_view& rest) {
  std::vector<std::string> pre;
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto taken = take_identifiers(rest, "pre-release", true);
    if (!taken) return std::unexpected(taken.error());
    pre = std::move(*taken);
  }
  // Build metadata is read after the pre-release because a hyphen is an identifier character: in
  // "1.0.0+a-b" the part "a-b" is build metadata, not the start of a pre-release.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = take_identifiers(rest, "build metadata", false);
    if (!build) return std::unexpected(build.error());
  }
  return pre;
}

bool is_wildcard(std::string_view rest) { return !rest.empty() && (rest.front() == '*' || rest.front() == 'x' || rest.front() == 'X'); }

// Reads one comparator, without its commas. With no operator the op stays at its default, caret,
// unless a wildcard changes it below.
std::expected<Comparator, std::string> parse_comparator(std::string_view text) {
  std::string_view rest = text;
  skip_spaces(rest);
  Comparator comparator;
  bool operator_given = true;
  // The two-character operators are tried first; otherwise ">=1" would be taken as ">" and fail at
  // the "=".
  if (rest.starts_with(">=")) comparator.op = VersionOp::greater_eq, rest.remove_prefix(2);
  else if (rest.starts_with("<=")) comparator.op = VersionOp::less_eq, rest.remove_prefix(2);
  else if (rest.starts_with(">")) comparator.op = VersionOp::greater, rest.remove_prefix(1);
  else if (rest.starts_with("<")) comparator.op = VersionOp::less, rest.remove_prefix(1);
  else if (rest.starts_with("=")) comparator.op = VersionOp::exact, rest.remove_prefix(1);
  else if (rest.starts_with("~")) comparator.op = VersionOp::tilde, rest.remove_prefix(1);
  else if (rest.starts_with("^")) comparator.op = VersionOp::caret, rest.remove_prefix(1);
  else operator_given = false;
  skip_spaces(rest);

  bool wildcard = false;
  if (is_wildcard(rest)) {
    if (operator_given) return std::unexpected(fmt::format("unexpected wildcard after operator in \"{}\"", text));
    rest.remove_prefix(1);
    comparator.op = VersionOp::wildcard;
    skip_spaces(rest);
    if (!rest.empty()) return std::unexpected(fmt::format("unexpected character after wildcard in \"{}\"", text));
    return comparator;
  }
  auto major = take_number(rest, "major");
  if (!major) return std::unexpected(major.error());
  comparator.major = *major;
  // Reads up to two more parts and leaves those that are missing or wildcards empty. After a
  // wildcard another wildcard may follow, as in "1.*.*", but a number may not: "1.*.3" is refused.
  for (auto* part : {&comparator.minor, &comparator.patch}) {
    if (rest.empty() || rest.front() != '.') break;
    rest.remove_prefix(1);
    if (is_wildcard(rest)) {
      rest.remove_prefix(1);
      wildcard = true;
      continue;
    }
    if (wildcard) return std::unexpected(fmt::format("unexpected character after wildcard in \"{}\"", text));
    auto number = take_number(rest, part == &comparator.minor ? "minor" : "patch");
    if (!number) return std::unexpected(number.error());
    *part = *number;
  }
  // A pre-release needs all three numbers before it. In "1.2-beta" the hyphen stays in `rest` and
  // is refused as an unexpected character.
  if (comparator.patch) {
    auto pre = take_pre_and_build(rest);
    if (!pre) return std::unexpected(pre.error());
    comparator.pre = std::move(*pre);
  }
  skip_spaces(rest);
  if (!rest.empty()) return std::unexpected(fmt::format("unexpected character '{}' in \"{}\"", rest.front(), text));
  // As a caret, "1.2.*" would also admit 1.9.0; as exact without a patch it matches by major and
  // minor alone. An operator that was written out is kept, so "~1.*" stays a tilde.
  if (wildcard && !operator_given) comparator.op = VersionOp::exact;  // 1.* means =1, 1.2.* means =1.2
  return comparator;
}

std::strong_ordering compare_numbers(const SemVersion& a, const SemVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  return a.patch <=> b.patch;
}

// The first version a comparator names, with missing parts as zero: 1.2 gives 1.2.0.
SemVersion lower_bound(const Comparator& c) { return {c.major, c.minor.value_or(0), c.patch.value_or(0), c.pre}; }

bool at_least(const SemVersion& v, const SemVersion& bound) { return compare_versions(v, bound) >= 0; }
bool below(const SemVersion& v, const SemVersion& bound) { return compare_versions(v, bound) < 0; }

// The bound just past the range a partial version names: 1 -> 2.0.0, 1.2 -> 1.3.0 (with an
// empty pre-release, so 2.0.0-alpha already lies inside "below 2.0.0").
SemVersion next_after_major(const Comparator& c) { return {c.major + 1, 0, 0, {}}; }
// Needs a minor number; the tilde and caret cases return before this call when there is none.
SemVersion next_after_minor(const Comparator& c) { return {c.major, *c.minor + 1, 0, {}}; }

// Compares only the parts that are given and ignores pre-releases, which requirement_matches sorts
// out later.
bool same_numbers(const SemVersion& v, const Comparator& c) {
  return v.major == c.major && (!c.minor || v.minor == *c.minor) && (!c.patch || v.patch == *c.patch);
}

bool comparator_matches(const Comparator& c, const SemVersion& v) {
  switch (c.op) {
    case VersionOp::wildcard:
      return true;
    case VersionOp::exact:
      if (!c.patch) return same_numbers(v, c);
      return compare_versions(v, lower_bound(c)) == 0;
    case VersionOp::greater:
      // A partial version stands for its whole range, so "> 1" starts at 2.0.0. Filling in zeros
      // would wrongly admit 1.0.1.
      if (!c.minor) return v.major > c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor > *c.minor);
      return compare_versions(v, lower_bound(c)) > 0;
    case VersionOp::greater_eq:
      // Here and for "<" the edge is the start of the named range, so filling in zeros is right:
      // "<1.2" means below 1.2.0.
      return at_least(v, lower_bound(c));
    case VersionOp::less:
      return below(v, lower_bound(c));
    case VersionOp::less_eq:
      // The whole named range is included: "<=1" takes in 1.9.0, which a bound of 1.0.0 would shut
      // out.
      if (!c.minor) return v.major <= c.major;
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor <= *c.minor);
      return compare_versions(v, lower_bound(c)) <= 0;
    case VersionOp::tilde:
      if (!c.minor) return v.major == c.major;
      return at_least(v, lower_bound(c)) && below(v, next_after_minor(c));
    case VersionOp::caret:
      if (!c.minor) return v.major == c.major;
      // The leftmost nonzero number must not change: ^1.2.3 runs from 1.2.3 to below 2.0.0, and
      // ^0.2.3 from 0.2.3 to below 0.3.0. With the patch missing, ^0.0 runs from 0.0.0 to below
      // 0.1.0.
      if (c.major > 0) return at_least(v, lower_bound(c)) && below(v, next_after_major(c));
      if (!c.patch || *c.minor > 0) return at_least(v, lower_bound(c)) && below(v, next_after_minor(c));
      return compare_versions(v, lower_bound(c)) == 0;  // ^0.0.K is =0.0.K
  }
  return false;
}

}  // namespace

std::strong_ordering compare_versions(const SemVersion& a, const SemVersion& b) {
  if (auto order = compare_numbers(a, b); order != 0) return order;
  // With equal numbers, a version without a pre-release ranks above one that has it; two releases
  // are equal.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool x_number = is_numeric(x), y_number = is_numeric(y);
    if (x_number && y_number) {
      // Comparing lengths first gives the order by value without converting, so identifiers too
      // long for 64 bits still work: "2" is below "11" because it is shorter. Equal lengths then
      // compare digit by digit.
      if (x.size() != y.size()) return x.size() <=> y.size();  // no leading zeros: longer is larger
      if (auto order = x.compare(y) <=> 0; order != 0) return order;
    } else if (x_number != y_number) {
      return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto order = x.compare(y) <=> 0; order != 0) {
      return order;
    }
  }
  // The shared identifiers are equal, so the longer list ranks higher: alpha is below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

// Takes exactly one full version: spaces, a leading "v" and missing parts are refused.
std::expected<SemVersion, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  SemVersion version;
  auto major = take_number(rest, "major");
  if (!major) return std::unexpected(major.error());
  if (auto dot = expect_dot(rest, "minor"); !dot) return std::unexpected(dot.error());
  auto minor = take_number(rest, "minor");
  if (!minor) return std::unexpected(minor.error());
  if (auto dot = expect_dot(rest, "patch"); !dot) return std::unexpected(dot.error());
  auto patch = take_number(rest, "patch");
  if (!patch) return std::unexpected(patch.error());
  auto pre = take_pre_and_build(rest);
  if (!pre) return std::unexpected(pre.error());
  if (!rest.empty()) return std::unexpected(fmt::format("unexpected character '{}' after version", rest.front()));
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  version.pre = std::move(*pre);
  return version;
}

std::expected<VersionRequirement, std::string> parse_version_requirement(std::string_view text) {
  std::string_view rest = text;
  skip_spaces(rest);
  if (rest.empty()) return std::unexpected("empty string, expected a semver version requirement");
  VersionRequirement requirement;
  // Takes one comma-separated part per turn. Without a comma, substr runs to the end and this is
  // the last turn; after a trailing comma the next part is empty and parse_comparator refuses it.
  while (true) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    auto comparator = parse_comparator(part);
    if (!comparator) return std::unexpected(comparator.error());
    // A lone "*" is stored as no comparator at all, which requirement_matches treats as met by
    // every release. Beside other comparators, on either side, it is an error.
    if (comparator->op != VersionOp::wildcard) requirement.comparators.push_back(std::move(*comparator));
    else if (comma != std::string_view::npos || !requirement.comparators.empty())
      return std::unexpected("a wildcard requirement stands alone");
    if (comma == std::string_view::npos) return requirement;
    rest.remove_prefix(comma + 1);
  }
}

bool requirement_matches(const VersionRequirement& requirement, const SemVersion& version) {
  for (const auto& comparator : requirement.comparators)
    if (!comparator_matches(comparator, version)) return false;
  if (version.pre.empty()) return true;
  // An absent minor or patch never equals a number, so only a comparator written in full can admit
  // a pre-release. ^1.0.0-alpha admits 1.0.0-beta but not 1.0.1-beta, though both lie in its
  // range; "*" admits none.
  return std::ranges::any_of(requirement.comparators, [&](const Comparator& c) {
    return c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty();
  });
}

}  // namespace kestu::server
