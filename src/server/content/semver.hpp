#pragma once
// Versions and version requirements in Cargo's style: MAJOR.MINOR.PATCH with an optional
// pre-release and build metadata, and requirements made of comma-separated comparators
// (^ ~ = > >= < <=, a bare version meaning ^, wildcards * x X, partial versions).
//
// Pure code: no I/O and no locks, so the listing, the installer and the fuzzer share it.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::server {

struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  // Build metadata is checked for its form and then dropped: it never changes precedence.
};

// Precedence order: numbers, then a pre-release below its release, then the identifiers
// one by one (numeric below alphanumeric, numbers by value, text by bytes, fewer first).
std::strong_ordering compare_versions(const SemVersion& a, const SemVersion& b);

enum class VersionOp : std::uint8_t { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };

struct Comparator {
  VersionOp op = VersionOp::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;  // absent: written out or as a wildcard
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
};

struct VersionRequirement {
  std::vector<Comparator> comparators;  // every one must match; empty matches anything
};

std::expected<SemVersion, std::string> parse_version(std::string_view text);
std::expected<VersionRequirement, std::string> parse_version_requirement(std::string_view text);

// True when every comparator matches. A version with a pre-release matches only when some
// comparator names the same major, minor and patch together with a pre-release of its own,
// so a requirement never picks up a pre-release of a later version by accident.
bool requirement_matches(const VersionRequirement& requirement, const SemVersion& version);

}  // namespace kestu::server
