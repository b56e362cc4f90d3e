#pragma once
// Which entry a recorded link leads to in the running world: a page reference is found by
// its own id or the stable id it was imported under, and an anchor names a heading of the
// target or, failing that, a sub-entry below the target or beside it.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "server/world/link_index.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

// (entry id, anchor) -> whether the entry's HTML has a heading with that slug; one per request.
using HeadingCache = std::map<std::pair<std::string, std::string>, bool, std::less<>>;

const Document* resolve_link(const DocumentMap& docs, const ChildrenIndex& children, const Link& link,
                             HeadingCache& cache);
// The link's direct target, before any anchor: the entry, or the page entry under its journal.
const Document* link_direct_target(const DocumentMap& docs, const LinkTarget& target);
bool has_heading_anchor(std::string_view html, std::string_view anchor);
std::string heading_slug(std::string_view text);
bool anchor_names_entry(const Document& candidate, const Document& target, std::string_view anchor,
                        std::string_view slug);

}  // namespace kestu::server
