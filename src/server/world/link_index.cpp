#include "server/world/link_index.hpp"

#include <algorithm>

#include "server/world/document.hpp"
#include "shared/ids.hpp"

namespace kestu::server {
namespace {

void remove_from(TextMap<IdSet>& map, const std::string& key, std::string_view id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (auto member = it->second.find(id); member != it->second.end()) it->second.erase(member);
  if (it->second.empty()) map.erase(it);
}

template <class V>
const V& lookup_or_empty(const TextMap<V>& map, std::string_view key) {
  static const V empty;
  auto it = map.find(key);
  return it == map.end() ? empty : it->second;
}

}  // namespace

std::vector<std::string> link_keys(const LinkTarget& target) {
  if (const auto* entry = std::get_if<EntryRef>(&target)) return {entry->id};
  const auto& page = std::get<PageRef>(target);
  std::vector<std::string> keys{shared::stable_id(page.entry + "." + page.page)};
  if (shared::is_valid_id(page.page)) keys.push_back(page.page);
  return keys;
}

std::string link_slug(std::string_view text) {
  std::string slug;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
  }
  return slug;
}

const std::vector<Link>& links_of(const LinkIndex& index, std::string_view entry_id) {
  return lookup_or_empty(index.links_of, entry_id);
}
const IdSet& linked_from(const LinkIndex& index, std::string_view key) { return lookup_or_empty(index.linked_from, key); }

void doc_links(LinkIndex& index, std::string_view id_view, const Document* doc) {
  std::string id(id_view);
  index.secret_ids_of.erase(id);
  if (auto it = index.links_of.find(id); it != index.links_of.end()) {
    for (const auto& link : it->second) {
      for (const auto& key : link_keys(link.target)) remove_from(index.linked_from, key, id);
    }
    index.links_of.erase(it);
  }
  if (auto it = index.mentions_of.find(id); it != index.mentions_of.end()) {
    for (const auto& mention : it->second) remove_from(index.mentioned_by, mention.target, id);
    index.mentions_of.erase(it);
  }
  if (!doc || doc->kind != DocKind::entry) return;

  const std::string& base = doc->parent ? *doc->parent : doc->id;
  std::vector<Link> links;
  std::vector<Mention> mentions;
  std::vector<std::string> secret_ids;
  const json::Value& data = doc->data;
  if (data.is_object()) {
    auto body = data.find("body");
    if (body != data.end() && body->is_object()) {
      auto html = body->find("html");
      if (html != body->end() && html->is_string()) {
        HtmlLinks found = html_links(html->get_ref<const std::string&>());
        secret_ids = std::move(found.secret_ids);
        for (auto& link : found.links) {
          LinkTarget target;
          if (auto* entry = std::get_if<EntryRef>(&link.target)) target = *entry;
          else if (auto* page = std::get_if<PageRef>(&link.target)) target = *page;
          else target = PageRef{base, std::get<RelativeRef>(link.target).page};
          if (link.is_mention) mentions.push_back(Mention{std::get<EntryRef>(target).id, link.blocks});
          links.push_back(Link{std::move(link.blocks), std::move(target), std::move(link.anchor), std::nullopt});
        }
      }
    }
    auto fields = data.find("fields");
    if (fields != data.end() && fields->is_object()) {
      // nlohmann's default object keeps members in ascending byte order.
      for (const auto& [name, value] : fields->items()) {
        auto add = [&](const json::Value& candidate) {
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
  }
  for (const auto& link : links) {
    for (auto& key : link_keys(link.target)) index.linked_from[std::move(key)].insert(id);
  }
  for (const auto& mention : mentions) index.mentioned_by[mention.target].insert(id);
  if (!links.empty()) index.links_of[id] = std::move(links);
  if (!mentions.empty()) index.mentions_of[id] = std::move(mentions);
  if (!secret_ids.empty()) index.secret_ids_of[id] = std::move(secret_ids);
}

}  // namespace kestu::server
