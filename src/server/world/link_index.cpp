/*
 * Builds and maintains the maps from documents to their links and back again. For one id,
 * doc_links first takes out everything recorded earlier, then reads the document's texts, pins and
 * link fields into local lists, fills the reverse maps from them and finally moves the lists into
 * the index. The recorded lists are what a later removal works from, so the forward and reverse
 * maps have to be written together. The lookup functions only read, and give an empty result for
 * an unknown key.
 */
#include "server/world/link_index.hpp"

#include <algorithm>

#include "html/tag_scanner.hpp"
#include "server/world/access.hpp"
#include "server/world/data_access.hpp"
#include "server/world/document.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

// A key goes away with its last member, so a key's presence means that at least one document
// stands under it. A missing key or member is ignored, which matters when a document links twice
// to one target: the second removal finds nothing left.
void remove_from(TextMap<IdSet>& map, const std::string& key, std::string_view id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (auto member = it->second.find(id); member != it->second.end()) it->second.erase(member);
  if (it->second.empty()) map.erase(it);
}

template <class V>
const V& lookup_or_empty(const TextMap<V>& map, std::string_view key) {
  // Static, because the caller gets a reference that must outlive this call; a missing key is not
  // inserted.
  static const V empty;
  auto it = map.find(key);
  return it == map.end() ? empty : it->second;
}

}  // namespace

std::vector<std::string> link_keys(const LinkTarget& target) {
  if (const auto* entry = std::get_if<EntryRef>(&target)) return {entry->id};
  const auto& page = std::get<PageRef>(target);
  std::vector<std::string> keys{shared::stable_id(page.entry + "." + page.page)};
  // Page ids that are not valid ids are reachable by the stable id alone: for entry "J" and page
  // "bad" the only key is the stable id of "J.bad".
  if (shared::is_valid_id(page.page)) keys.push_back(page.page);
  return keys;
}

std::string link_slug(std::string_view text) {
  std::string slug;
  for (char c : text) {
    // Adding 32 turns an ASCII capital into its small letter: 'T' is 84 and 't' is 116.
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
  }
  return slug;
}

const std::vector<Link>& links_of(const LinkIndex& index, std::string_view entry_id) {
  return lookup_or_empty(index.links_of, entry_id);
}
const IdSet& linked_from(const LinkIndex& index, std::string_view key) { return lookup_or_empty(index.linked_from, key); }

namespace {

// Takes out everything recorded under `id`, from the recorded lists alone.
void forget_document(LinkIndex& index, const std::string& id) {
  index.secret_ids_of.erase(id);
  if (auto it = index.links_of.find(id); it != index.links_of.end()) {
    // The keys are worked out again from the recorded targets, so link_keys must give the same
    // keys here as it did when the link was added.
    for (const auto& link : it->second) {
      for (const auto& key : link_keys(link.target)) remove_from(index.linked_from, key, id);
    }
    index.links_of.erase(it);
  }
  if (auto it = index.mentions_of.find(id); it != index.mentions_of.end()) {
    for (const auto& mention : it->second) remove_from(index.mentioned_by, mention.target, id);
    index.mentions_of.erase(it);
  }
  if (auto it = index.shown_links_of.find(id); it != index.shown_links_of.end()) {
    for (const auto& link : it->second) {
      for (const auto& key : link_keys(link.target)) remove_from(index.shown_in, key, id);
    }
    index.shown_links_of.erase(it);
  }
  if (auto it = index.actor_of_token.find(id); it != index.actor_of_token.end()) {
    // The recorded actor id is the key of the reverse map, so it is used before its own entry is
    // erased.
    remove_from(index.tokens_of_actor, it->second, id);
    index.actor_of_token.erase(it);
  }
}

// Whether a text can hold a mention or a content link at all: most chat messages and pages
// hold neither and are not scanned.
bool may_hold_links(std::string_view text) {
  return text.find('@') != std::string_view::npos || html::contains_ignoring_ascii_case(text, "data-mention");
}

// A reference relative to the journal of the text holding it names a page of `base`.
LinkTarget resolved_target(ReferenceTarget target, const std::string& base) {
  if (auto* entry = std::get_if<EntryRef>(&target)) return std::move(*entry);
  if (auto* page = std::get_if<PageRef>(&target)) return std::move(*page);
  return PageRef{base, std::move(std::get<RelativeRef>(target).page)};
}

// The pins of a document whose kind has linkable texts.
void add_pins(const json::Value& data, std::vector<ShownLink>& shown) {
  const json::Value* pins = member(data, "pins");
  if (!pins || !pins->is_array()) return;
  for (const auto& pin : *pins) {
    auto entry = member_text(pin, "entry");
    // Unlike link fields, pins are not checked for a valid id; only a missing or empty entry is
    // passed over.
    if (!entry || entry->empty()) continue;
    shown.push_back(ShownLink{{}, EntryRef{std::string(*entry)}, member_is_true(pin, "hidden")});
  }
}

// The link fields of an entry: members of `fields` holding an entry id or a list of them.
void add_link_fields(const json::Value& data, std::vector<Link>& links) {
  const json::Value* fields = member(data, "fields");
  if (!fields || !fields->is_object()) return;
  // nlohmann's default object keeps members in ascending byte order.
  for (const auto& [name, value] : fields->items()) {
    auto add = [&](const json::Value& candidate) {
      // The id check keeps ordinary field texts from being taken for links. Elements of a list are
      // tested one by one, and those kept all carry the name of the field.
      if (candidate.is_string() && shared::is_valid_id(candidate.get_ref<const std::string&>())) {
        links.push_back(Link{{}, EntryRef{candidate.get<std::string>()}, std::nullopt, name});
      }
    };
    if (value.is_array()) {
      for (const auto& element : value) add(element);
    } else {
      add(value);
    }
  }
}

constexpr std::string_view entry_html_pointer = "/body/html";

}  // namespace

// The order here is the order in which doc_links records shown links. The arrays are static
// because the returned span points into them.
std::span<const std::string_view> text_field_pointers(DocKind kind) {
  static constexpr std::string_view entry[] = {entry_html_pointer, "/body/markdown", "/body/original"};
  static constexpr std::string_view page[] = {"/text/content", "/text/markdown"};
  if (kind == DocKind::entry) return entry;
  if (kind == DocKind::page) return page;
  return {};
}

std::span<const std::string_view> linkable_text_pointers(DocKind kind) {
  static constexpr std::string_view chat[] = {"/content"};
  if (kind == DocKind::chat_message) return chat;
  return text_field_pointers(kind);
}

const std::vector<ShownLink>& shown_links_of(const LinkIndex& index, std::string_view doc_id) {
  return lookup_or_empty(index.shown_links_of, doc_id);
}
const IdSet& shown_in(const LinkIndex& index, std::string_view key) { return lookup_or_empty(index.shown_in, key); }
const IdSet& tokens_of_actor(const LinkIndex& index, std::string_view actor_id) {
  return lookup_or_empty(index.tokens_of_actor, actor_id);
}

void doc_links(LinkIndex& index, std::string_view id_view, const Document* doc) {
  // An own copy, since a view into one of the index's entries would dangle once forget_document
  // erases that entry.
  std::string id(id_view);
  // Forgetting comes first whatever the document now is, so a changed kind or a repeated call
  // leaves nothing stale behind.
  forget_document(index, id);
  if (!doc) return;

  if (auto actor = linked_actor_id(*doc)) {
    index.tokens_of_actor[std::string(*actor)].insert(id);
    // emplace does not overwrite, so this relies on forget_document having removed the token's
    // earlier actor.
    index.actor_of_token.emplace(id, *actor);
  }

  const bool is_entry = doc->kind == DocKind::entry;
  // Relative references resolve against the parent, or against the document itself when it has
  // none.
  const std::string& base = doc->parent ? *doc->parent : doc->id;
  std::vector<ShownLink> shown;
  std::vector<Link> links;
  std::vector<Mention> mentions;
  std::vector<std::string> secret_ids;
  for (std::string_view pointer : linkable_text_pointers(doc->kind)) {
    const std::string* text = text_at(doc->data, pointer);
    // An entry's HTML is always read: its secret sections are recorded too.
    const bool entry_html = is_entry && pointer == entry_html_pointer;
    if (!text || (!entry_html && !may_hold_links(*text))) continue;
    HtmlLinks found = html_links(*text);
    for (FoundLink& link : found.links) {
      LinkTarget target = resolved_target(std::move(link.target), base);
      // The blocks and target are copied here and for the mention, because the Link below moves
      // them away.
      shown.push_back(ShownLink{link.blocks, target});
      // Links in other texts are shown to readers but do not count as backlinks or mentions.
      if (!entry_html) continue;
      // std::get throws on a page target, so a mention has to name an entry.
      if (link.is_mention) mentions.push_back(Mention{std::get<EntryRef>(target).id, link.blocks});
      links.push_back(Link{std::move(link.blocks), std::move(target), std::move(link.anchor), std::nullopt});
    }
    if (entry_html) secret_ids = std::move(found.secret_ids);
  }
  // A kind without linkable texts has its pins ignored, even when its data holds a member of that
  // name.
  if (!linkable_text_pointers(doc->kind).empty()) add_pins(doc->data, shown);
  if (is_entry) add_link_fields(doc->data, links);

  // The reverse maps are filled while the local lists still hold their contents; the moves below
  // empty them.
  for (const auto& link : links) {
    for (auto& key : link_keys(link.target)) index.linked_from[std::move(key)].insert(id);
  }
  for (const auto& link : shown) {
    for (auto& key : link_keys(link.target)) index.shown_in[std::move(key)].insert(id);
  }
  for (const auto& mention : mentions) index.mentioned_by[mention.target].insert(id);
  // Empty lists get no key, so a document without links leaves no trace in these maps.
  if (!links.empty()) index.links_of[id] = std::move(links);
  if (!mentions.empty()) index.mentions_of[id] = std::move(mentions);
  if (!secret_ids.empty()) index.secret_ids_of[id] = std::move(secret_ids);
  if (!shown.empty()) index.shown_links_of[id] = std::move(shown);
}

}  // namespace kestu::server
