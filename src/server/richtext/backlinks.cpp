/*
 * Answers which documents link to one entry, as far as one reader may know. Link keys are gathered
 * first, then the sources filed under them, and each source's links are resolved again, because a
 * key only suggests where a link leads. An unknown target, one that is not an entry and one the
 * reader cannot access give the same empty answer.
 */
#include "server/richtext/backlinks.hpp"

#include <algorithm>
#include <set>

#include "server/richtext/resolve.hpp"
#include "server/richtext/view.hpp"
#include "server/world/access.hpp"

namespace kestu::server {

BacklinksOutMsg backlinks_for(const LiveWorld& world, const SessionUser& reader, std::string_view requested) {
  BacklinksOutMsg answer{std::string(requested), {}};
  const Document* target = find_doc(world, requested);
  if (!target || target->kind != DocKind::entry || access_level(world.docs, reader, *target) == AccessLevel::none) {
    return answer;
  }
  // A link to the parent or a sibling can lead here through its anchor.
  std::set<std::string_view> keys{target->id};
  if (target->parent) {
    keys.insert(*target->parent);
    if (auto siblings = world.children.find(*target->parent); siblings != world.children.end()) {
      for (const std::string& sibling : siblings->second) keys.insert(sibling);
    }
  }
  // Ordered and free of duplicates, so a source filed under several keys is examined once and the
  // answer runs in source id order.
  std::set<std::string, std::less<>> candidates;
  for (std::string_view key : keys) {
    for (const std::string& source : linked_from(world.links, key)) candidates.insert(source);
  }

  HeadingCache cache;
  for (const std::string& source_id : candidates) {
    const Document* source = find_doc(world, source_id);
    if (!source) continue;
    AccessLevel level = access_level(world.docs, reader, *source);
    if (level == AccessLevel::none) continue;
    // Owners see every block. For others, a link in a page or entry counts only if all blocks
    // around it are revealed to them.
    bool filter = (source->kind == DocKind::page || source->kind == DocKind::entry) && level != AccessLevel::owner;
    std::vector<std::string> revealed = filter ? revealed_blocks(*source, reader.id) : std::vector<std::string>{};
    std::set<std::string, std::less<>> answered;
    for (const Link& link : links_of(world.links, source_id)) {
      if (filter && !contains_all(link.blocks, revealed)) continue;
      std::string via = link.field ? "field:" + *link.field : std::string("mention");
      // Only links that reached the target are recorded here, so a hidden or misdirected mention
      // does not suppress a later good one.
      if (answered.contains(via)) continue;
      const Document* reached = resolve_link(world.docs, world.children, link, cache);
      if (!reached || reached->id != requested) continue;
      answered.insert(via);
      answer.links.push_back(BacklinkItem{source_id, std::move(via)});
    }
  }
  return answer;
}

}  // namespace kestu::server
