/*
 * Turns each required dependency that is absent, or present in an unsuitable version, into one
 * line of text, going through the list once so that problems keep its order.
 */
#include "server/content/dependencies.hpp"

#include <fmt/format.h>

#include "server/content/semver.hpp"

namespace kestu::server {

std::vector<std::string> check_pack_dependencies(const std::vector<Dependency>& dependencies,
                                                 const AvailableVersions& available) {
  std::vector<std::string> problems;
  for (const auto& dependency : dependencies) {
    if (dependency.optional) continue;
    auto present = available.find(dependency.id);
    if (present == available.end()) {
      problems.push_back(fmt::format("{} isn't installed", dependency.id));
      continue;
    }
    if (!dependency.version) continue;
    auto requirement = parse_version_requirement(*dependency.version);
    auto version = parse_version(present->second);
    // Falls through to a problem when either text fails to parse, so an unreadable version counts
    // as a mismatch rather than as a match.
    if (requirement && version && requirement_matches(*requirement, *version)) continue;
    const std::string& shown = present->second.empty() ? std::string("unversioned") : present->second;
    problems.push_back(fmt::format("{} is {}, not {}", dependency.id, shown, *dependency.version));
  }
  return problems;
}

}  // namespace kestu::server
