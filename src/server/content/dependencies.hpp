#pragma once
// Dependency checks of game systems and content packs against what is present.

#include <string>
#include <unordered_map>
#include <vector>

#include "server/systems/systems.hpp"

namespace kestu::server {

// What is present: id -> version text (empty for an unversioned entry).
using AvailableVersions = std::unordered_map<std::string, std::string>;

// One problem text per unmet, non-optional dependency, in the dependencies' order.
std::vector<std::string> check_pack_dependencies(const std::vector<Dependency>& dependencies,
                                                 const AvailableVersions& available);

}  // namespace kestu::server
