#pragma once
// The running world's index of links between documents: for each entry the links and mentions
// its text and link fields hold and the ids of its secret sections; for every document the
// links a reader's copy of it shows; for every actor the tokens that take their visibility from
// it; with the reverse maps. It mirrors the document map and is written only by `doc_links`,
// under the world's mutex.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "server/world/document.hpp"
#include "server/world/link_text.hpp"

namespace kestu::server {

using LinkTarget = std::variant<EntryRef, PageRef>;

struct Link {
  SecretBlocks blocks;                 // empty for a link field
  LinkTarget target;
  std::optional<std::string> anchor;   // none for a link field
  std::optional<std::string> field;    // the member of `fields`; none for links in the text
  bool operator==(const Link&) const = default;
};

struct Mention {
  std::string target;
  SecretBlocks blocks;
  bool operator==(const Mention&) const = default;
};

// A link a reader's copy of a document shows, in one of its texts or as a pin: hidden from a
// reader who cannot see its target.
struct ShownLink {
  SecretBlocks blocks;  // the sections around a link in a text; empty for a pin
  LinkTarget target;    // a reference relative to its journal already resolved
  bool hidden_pin = false;  // a pin marked hidden, which only the document's owners receive
  bool operator==(const ShownLink&) const = default;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using IdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct LinkIndex {
  TextMap<std::vector<Link>> links_of;
  TextMap<IdSet> linked_from;
  TextMap<std::vector<Mention>> mentions_of;
  TextMap<IdSet> mentioned_by;
  TextMap<std::vector<std::string>> secret_ids_of;
  // Document id -> the links its readers' copies show, in text order, pins last: what the
  // per-reader view reads, so that the view and the index read the same places.
  TextMap<std::vector<ShownLink>> shown_links_of;
  // Link key -> the documents whose copies show a link under it: their views change when the
  // target's visibility does.
  TextMap<IdSet> shown_in;
  // Actor id -> the tokens linked to it, whose visibility follows the actor's; and the way back.
  TextMap<IdSet> tokens_of_actor;
  TextMap<std::string> actor_of_token;
};

// JSON Pointers into `data` of the texts the secret, coded-text and language passes read.
std::span<const std::string_view> text_field_pointers(DocKind kind);
// The texts whose mentions and content links are hidden from a reader who cannot see their
// target: the text fields above and a chat message's content. A document of a kind with such
// texts has its pins read as well.
std::span<const std::string_view> linkable_text_pointers(DocKind kind);

// Brings the index up to date for one id: `doc` as the document map now holds it, or null
// when it is gone.
void doc_links(LinkIndex& index, std::string_view id, const Document* doc);

// Every document handed to doc_links once.
template <class Documents>
LinkIndex build_link_index(const Documents& documents) {
  LinkIndex index;
  for (const auto& [id, doc] : documents) doc_links(index, id, &doc);
  return index;
}

// The keys under which a link is found: the entry id; for a page, the stable id of
// "{entry}.{page}" and, when the page id is a valid id, the page id too.
std::vector<std::string> link_keys(const LinkTarget& target);

// ASCII letters and digits of the text, letters lower-cased; everything else dropped.
std::string link_slug(std::string_view text);

const std::vector<Link>& links_of(const LinkIndex& index, std::string_view entry_id);
const IdSet& linked_from(const LinkIndex& index, std::string_view key);
const std::vector<ShownLink>& shown_links_of(const LinkIndex& index, std::string_view doc_id);
const IdSet& shown_in(const LinkIndex& index, std::string_view key);
const IdSet& tokens_of_actor(const LinkIndex& index, std::string_view actor_id);

}  // namespace kestu::server
