/*
 * Turns a recorded link into the entry it opens. resolve_link finds the direct target by id, then,
 * if the link has an anchor, looks for a heading with that slug in the target's HTML, then for a
 * matching entry among the target's children, then among its siblings. An anchor that matches
 * nothing falls back to the target, so a null result means the direct target itself was not found.
 * The caller owns the heading cache and should drop it once documents change, because its keys
 * hold no version.
 */
#include "server/richtext/resolve.hpp"

#include "html/markup_walker.hpp"
#include "server/richtext/redact.hpp"
#include "shared/ids.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {
namespace {

// The parent check keeps a page reference from opening an entry of that id stored under another
// journal.
const Document* entry_with_parent(const DocumentMap& docs, std::string_view id, std::string_view parent) {
  const Document* doc = world_get(docs, id);
  if (!doc || doc->kind != DocKind::entry || !doc->parent || *doc->parent != parent) return nullptr;
  return doc;
}

// A missing or non-numeric sort counts as 0, so such an entry comes before those with positive
// values.
double sort_value(const Document& doc) {
  if (!doc.data.is_object()) return 0;
  auto it = doc.data.find("sort");
  return it != doc.data.end() && it->is_number() ? it->get<double>() : 0;
}

// The view points into the document's own JSON, so it must not outlive the document.
std::string_view name_of(const Document& doc) {
  if (!doc.data.is_object()) return {};
  auto it = doc.data.find("name");
  return it != doc.data.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

bool is_heading(const html::HtmlTag& tag) {
  return tag.name.size() == 2 && tag.name[0] == 'h' && tag.name[1] >= '0' && tag.name[1] <= '9';
}

}  // namespace

// Breaks are held back until the next kept character, which collapses runs and drops them at both
// ends: "--Intro--" gives "intro". Dropped punctuation adds no break, so "1: The" becomes "1-the"
// through its space alone.
std::string heading_slug(std::string_view text) {
  std::string lowered = shared::to_lower(text);
  std::string slug;
  bool pending_break = false;
  std::size_t offset = 0;
  while (offset < lowered.size()) {
    char32_t c = shared::next_scalar(lowered, offset);
    bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '-' || shared::is_white_space(c)) {
      pending_break = true;
    } else if (ascii_word) {
      if (pending_break && !slug.empty()) slug += '-';
      pending_break = false;
      slug += static_cast<char>(c);
    }
    // every other character is dropped without breaking the piece
  }
  return slug;
}

// A heading lasts until the closing tag of the same name, so headings of another level inside it
// add their text to it. One that is not closed matches nothing. The anchor is compared exactly and
// must already be a slug.
bool has_heading_anchor(std::string_view html, std::string_view anchor) {
  html::MarkupWalker walker(html);
  std::optional<std::pair<std::string, std::size_t>> heading;  // name, content start
  while (auto markup = html::next_markup(walker)) {
    if (markup->kind != html::MarkupKind::tag) continue;
    const html::HtmlTag& tag = markup->tag;
    if (!heading) {
      if (is_heading(tag) && !tag.closing) heading.emplace(tag.name, markup->end);
      continue;
    }
    if (!tag.closing || tag.name != heading->first) continue;
    std::string_view content = html.substr(heading->second, markup->begin - heading->second);
    std::string text;
    html::MarkupWalker inner(content);
    std::size_t run = 0;
    // Keeps just the text between pieces of markup. Tags leave no space behind, and character
    // references stay as written.
    while (auto piece = html::next_markup(inner)) {
      text.append(content.substr(run, piece->begin - run));
      run = piece->end;
    }
    text.append(content.substr(run));
    if (heading_slug(text) == anchor) return true;
    heading.reset();
  }
  return false;
}

// The stored flag is tried first, against the raw anchor: "book#secret-door#x" yields
// "secret-door", the part between the first two hash signs. The name is then compared by slug. The
// target is excluded because it appears among its own siblings.
bool anchor_names_entry(const Document& candidate, const Document& target, std::string_view anchor,
                        std::string_view slug) {
  if (candidate.kind != DocKind::entry || candidate.id == target.id) return false;
  if (const std::string* zod = text_at(candidate.data, "/flags/zod/slug")) {
    std::size_t hash = zod->find('#');
    if (hash != std::string::npos) {
      std::string_view fragment = std::string_view(*zod).substr(hash + 1);
      fragment = fragment.substr(0, fragment.find('#'));
      if (fragment == anchor) return true;
    }
  }
  if (!candidate.data.is_object()) return false;
  auto name = candidate.data.find("name");
  return name != candidate.data.end() && name->is_string() && link_slug(name->get_ref<const std::string&>()) == slug;
}

const Document* link_direct_target(const DocumentMap& docs, const LinkTarget& target) {
  if (const auto* entry = std::get_if<EntryRef>(&target)) {
    const Document* doc = world_get(docs, entry->id);
    return doc && doc->kind == DocKind::entry ? doc : nullptr;
  }
  const auto& page = std::get<PageRef>(target);
  if (const Document* own = entry_with_parent(docs, page.page, page.entry)) return own;
  // An imported page is stored under the stable id of "journal.page", so this second lookup uses
  // the same joined text.
  return entry_with_parent(docs, shared::stable_id(page.entry + "." + page.page), page.entry);
}

const Document* resolve_link(const DocumentMap& docs, const ChildrenIndex& children, const Link& link,
                             HeadingCache& cache) {
  const Document* target = link_direct_target(docs, link.target);
  if (!target || !link.anchor) return target;
  const std::string& anchor = *link.anchor;
  auto key = std::make_pair(target->id, anchor);
  auto cached = cache.find(key);
  if (cached == cache.end()) {
    const std::string* html = text_at(target->data, "/body/html");
    cached = cache.emplace(std::move(key), has_heading_anchor(html ? std::string_view(*html) : std::string_view{}, anchor)).first;
  }
  if (cached->second) return target;
  std::string slug = link_slug(anchor);
  // An anchor such as "!!" has an empty slug, which would otherwise match names whose slug is also
  // empty.
  if (slug.empty()) return target;
  // Children come before siblings: a match below the target wins, whatever the sort values beside
  // it.
  for (const std::string* holder : {&target->id, target->parent ? &*target->parent : nullptr}) {
    if (!holder) continue;
    auto kids = children.find(*holder);
    if (kids == children.end()) continue;
    const Document* best = nullptr;
    for (const std::string& child_id : kids->second) {
      const Document* child = world_get(docs, child_id);
      if (!child || !anchor_names_entry(*child, *target, anchor, slug)) continue;
      // The lowest sort wins, then the lowest name; on a full tie the child listed first stays.
      if (!best || sort_value(*child) < sort_value(*best) ||
          (sort_value(*child) == sort_value(*best) && name_of(*child) < name_of(*best))) {
        best = child;
      }
    }
    if (best) return best;
  }
  return target;
}

}  // namespace kestu::server
