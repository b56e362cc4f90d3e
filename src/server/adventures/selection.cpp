/*
 * Turns a few root documents into the full set an adventure must carry. A breadth-first walk over
 * the world's links finds the documents and records why each was reached, then a sort puts
 * containers ahead of their contents. The async entry point selects and copies on the world
 * thread, then scans the copies for asset hashes and checks the store on the blocking pool, where
 * the live world is no longer needed. The remaining helpers add up asset sizes and turn a version
 * into a range.
 */
#include "server/adventures/selection.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/try.hpp"
#include "server/content/semver.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/session/bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// The deepest chain of containers the ordering follows.
constexpr int max_depth = 64;

// Treats a missing member, a non-string and an empty string alike as absent. The view points into
// the document's own data, so it is valid only while that document stays unchanged.
std::optional<std::string_view> data_text(const Document& doc, std::string_view member) {
  if (!doc.data.is_object()) return std::nullopt;
  auto found = doc.data.find(member);
  if (found == doc.data.end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

// The walk drops these documents before looking at their links, so nothing is reached through them
// either. Of the settings, only entity types pass.
bool never_exported(const Document& doc) {
  switch (doc.kind) {
    case DocKind::chat_message:
    case DocKind::combat:
    case DocKind::combatant:
    case DocKind::fog:
      return true;
    case DocKind::setting:
      return doc.type != "entityType";
    default:
      return false;
  }
}

// `follow` decides whether a folder brings along what is filed in it. It is false for a folder
// reached only because it holds a selected document; otherwise one scene would pull in all its
// neighbours.
struct Queued {
  std::string id;
  std::optional<std::string> reason;
  bool follow = false;
};

// Folder id -> the documents filed in it, each list in id order so that a walk is repeatable.
std::unordered_map<std::string, std::vector<std::string>> folder_index(const LiveWorld& world) {
  std::unordered_map<std::string, std::vector<std::string>> index;
  for (const auto& [id, doc] : world.docs)
    if (auto folder = data_text(doc, "folder")) index[std::string(*folder)].push_back(id);
  for (auto& [folder, ids] : index) std::ranges::sort(ids);
  return index;
}

// The document's container: its parent, else its folder.
std::optional<std::string_view> container_of(const Document& doc) {
  if (doc.parent) return std::string_view(*doc.parent);
  return data_text(doc, "folder");
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void scan_text_for_assets(std::string_view text, AssetHashes& hashes) {
  static constexpr std::string_view served = "assets/";
  static constexpr std::string_view reference = "asset:";
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at_served = text.find(served, from);
    const std::size_t at_reference = text.find(reference, from);
    if (at_served == std::string_view::npos && at_reference == std::string_view::npos) return;
    // npos is the largest value of its type, so this comparison also picks the right prefix when
    // only one of the two was found.
    const std::size_t start = at_served < at_reference ? at_served + served.size() : at_reference + reference.size();
    std::size_t end = start;
    bool upper = false;
    while (end < text.size() && is_hex_digit(text[end])) {
      if (text[end] >= 'A' && text[end] <= 'F') upper = true;
      ++end;
    }
    // The whole run of digits is measured first, so 65 digits in a row are rejected rather than
    // cut down to 64.
    if (end - start == 64 && !upper) hashes.emplace(text.substr(start, 64));
    // Resumes right after the prefix, not after the digits. In "asset:asset:" the second prefix
    // starts with "a", itself a hex digit, so resuming after the digits would step past its first
    // letter and miss it. `start` lies beyond `from`, so the loop always advances.
    from = start;
  }
}

}  // namespace

std::string display_name(const Document& doc) {
  if (auto name = data_text(doc, "name")) return std::string(*name);
  if (auto label = data_text(doc, "label")) return std::string(*label);
  return std::string(kind_name(doc.kind));
}

std::vector<ExplainedDoc> explain_dependencies(const LiveWorld& world, const std::vector<std::string>& roots) {
  const auto folders = folder_index(world);
  std::deque<Queued> queue;
  for (const std::string& root : roots) queue.push_back(Queued{root, std::nullopt, true});
  // Ids are marked when taken from the queue, not when added, so one id may wait there twice. The
  // first to come out wins and its reason is the one kept.
  std::unordered_set<std::string> seen;
  std::vector<ExplainedDoc> result;

  auto enqueue = [&](std::string_view id, std::string reason, bool follow) {
    if (!seen.contains(std::string(id))) queue.push_back(Queued{std::string(id), std::move(reason), follow});
  };

  while (!queue.empty()) {
    Queued entry = std::move(queue.front());
    queue.pop_front();
    const Document* doc = find_doc(world, entry.id);
    if (!doc || never_exported(*doc) || seen.contains(entry.id)) continue;
    seen.insert(entry.id);
    const std::string name = display_name(*doc);

    if (auto folder = data_text(*doc, "folder")) enqueue(*folder, fmt::format("folder of {}", name), false);
    // A root has no reason, so its parent stays out: exporting a token alone does not bring its
    // scene. A document reached through a link does bring its parent, as a page brings its book.
    if (doc->parent && entry.reason) enqueue(*doc->parent, fmt::format("holds {}", name), false);
    // Children come along however the document was reached, so a book added for one page brings
    // its other pages too.
    for (const Document* child : children_of(world, doc->id)) enqueue(child->id, fmt::format("in {}", name), true);
    if (doc->kind == DocKind::folder && entry.follow) {
      if (auto filed = folders.find(doc->id); filed != folders.end())
        for (const std::string& id : filed->second) enqueue(id, fmt::format("in folder {}", name), true);
    }
    if (doc->kind == DocKind::token || doc->kind == DocKind::entry) {
      if (auto actor = data_text(*doc, "actor")) enqueue(*actor, fmt::format("used by {}", name), false);
    }
    if (doc->kind == DocKind::token) {
      if (auto page = data_text(*doc, "entry")) enqueue(*page, fmt::format("page of token {}", name), false);
    }
    if (doc->kind == DocKind::entry) {
      if (auto type = data_text(*doc, "type")) {
        for (const std::string& setting_id : world.settings) {
          const Document* setting = find_doc(world, setting_id);
          if (!setting || setting->kind != DocKind::setting || setting->type != "entityType") continue;
          // Takes the entity type the entry names and also those that directly extend it: for
          // "npc", both npc itself and a villain extending npc. A missing `extends` cannot match,
          // because `type` holds a value here.
          if (setting->id == *type || data_text(*setting, "extends") == type)
            enqueue(setting->id, fmt::format("type of {}", name), false);
        }
      }
    }
    result.push_back(ExplainedDoc{doc->id, doc->kind, name, std::move(entry.reason)});
  }

  // Folders first, then shallower containers, then walk order.
  std::unordered_set<std::string_view> selected;
  // These views point into the strings of `result`, so it must not grow or be moved from until the
  // depths are counted.
  for (const ExplainedDoc& item : result) selected.insert(item.id);
  struct Keyed {
    bool not_folder;
    int depth;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    int depth = 0;
    const Document* at = find_doc(world, result[i].id);
    // Counts only containers that are selected themselves: a token in a scene in a selected folder
    // has depth 2, but depth 0 when it was exported alone. The limit also ends the climb if
    // containers form a loop.
    while (at && depth < max_depth) {
      auto container = container_of(*at);
      if (!container || !selected.contains(*container)) break;
      ++depth;
      at = find_doc(world, *container);
    }
    keys.push_back(Keyed{result[i].kind != DocKind::folder, depth, i});
  }
  std::ranges::sort(keys, [](const Keyed& a, const Keyed& b) {
    // false sorts before true, which puts folders first. The position is unique, so no two keys
    // are equal and the order is fully determined.
    return std::tie(a.not_folder, a.depth, a.position) < std::tie(b.not_folder, b.depth, b.position);
  });
  std::vector<ExplainedDoc> ordered;
  ordered.reserve(result.size());
  for (const Keyed& key : keys) ordered.push_back(std::move(result[key.position]));
  return ordered;
}

std::optional<Document> export_copy(const LiveWorld& world, std::string_view id) {
  const Document* found = find_doc(world, id);
  if (!found) return std::nullopt;
  Document copy = *found;
  // Only the per-user entries go; the default access level stays in the copy.
  copy.ownership.users.clear();
  copy.version = 0;
  if (copy.data.is_object()) copy.data.erase("reveals");
  return copy;
}

void collect_asset_refs(const json::Value& value, AssetHashes& hashes) {
  if (value.is_string()) {
    scan_text_for_assets(value.get_ref<const std::string&>(), hashes);
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object yields its values, so a hash in a member name is not collected.
    for (const json::Value& element : value) collect_asset_refs(element, hashes);
  }
}

// `roots` is kept by reference while the coroutine is suspended, so the caller's vector must live
// until the result arrives.
boost::asio::awaitable<ApiResult<AdventureSelection>> collect_adventure_documents(AppState& state,
                                                                                  const std::vector<std::string>& roots) {
  AdventureSelection selection;
  auto copied = co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) -> ApiResult<void> {
    if (!live) return std::unexpected(no_game_in_session());
    LiveWorld& world = *live;
    // Runs before the selection, so that text still being edited is in the documents when they are
    // copied.
    flush_bodies(world, true);
    selection.explained = explain_dependencies(world, roots);
    selection.copies.reserve(selection.explained.size());
    for (const ExplainedDoc& item : selection.explained)
      if (auto copy = export_copy(world, item.id)) selection.copies.push_back(std::move(*copy));
    return {};
  });
  CO_TRY(std::move(copied));
  // The copies are this request's own: their references are read, and the store asked about
  // each, off the runtime and without holding up the table.
  selection.assets = co_await on_blocking_pool([&] {
    AssetHashes found, stored;
    for (const Document& copy : selection.copies) collect_asset_refs(copy.data, found);
    for (const std::string& hash : found) {
      auto parsed = assets::parse_content_hash(hash);
      if (!parsed) continue;
      std::error_code error;
      // A failed check gives false here, so such a hash is left out like a missing file.
      if (fs::exists(state.assets.object_path(*parsed), error)) stored.insert(hash);
    }
    return stored;
  });
  co_return selection;
}

std::uint64_t asset_bytes(const assets::AssetStore& store, const AssetHashes& hashes) {
  std::uint64_t total = 0;
  for (const std::string& hash : hashes) {
    auto parsed = assets::parse_content_hash(hash);
    if (!parsed) continue;
    std::error_code error;
    // On failure the returned size is the type's largest value, so the error must be checked
    // before adding.
    const std::uintmax_t size = fs::file_size(store.object_path(*parsed), error);
    if (!error) total += size;
  }
  return total;
}

std::optional<std::string> system_requirement(std::string_view version) {
  auto parsed = parse_version(version);
  if (!parsed) return std::nullopt;
  std::string written = fmt::format("{}.{}.{}", parsed->major, parsed->minor, parsed->patch);
  if (parsed->pre.empty()) return "^" + written;
  written += fmt::format("-{}", fmt::join(parsed->pre, "."));
  // The pre-release parts are joined again with full stops and the limit is the next major
  // version: 0.9.0-rc.1 gives ">=0.9.0-rc.1, <1".
  return fmt::format(">={}, <{}", written, parsed->major + 1);
}

}  // namespace kestu::server
