#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestu::server {

// (lower-cased name, document id) pairs of the entries a user can see.
using LinkNamePairs = std::vector<std::pair<std::string, std::string>>;

// Resolves a link target typed as a name in any letter case or as an id. Pairs are tried in
// order, each by its name and then by its id; the first match wins.
std::optional<std::string> pair_value_ci(const LinkNamePairs& pairs, std::string_view text);

}  // namespace kestu::server
