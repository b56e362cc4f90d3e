#pragma once
// Which documents of the running world an adventure needs, why each one is in it, the copies
// the adventure stores and the stored assets those copies reference.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assets/store.hpp"
#include "server/core/api_error.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct AppState;
struct LiveWorld;

// One selected document; `reason` is absent for a root.
struct ExplainedDoc {
  std::string id;
  DocKind kind = DocKind::scene;
  std::string name;
  std::optional<std::string> reason;
};

// Asset hashes as 64 lower-case hexadecimal digits, in ascending order.
using AssetHashes = std::set<std::string, std::less<>>;

struct AdventureSelection {
  std::vector<ExplainedDoc> explained;
  std::vector<Document> copies;  // one per entry of `explained`, same order
  AssetHashes assets;            // only hashes whose stored file existed
};

inline constexpr std::string_view default_adventure_version = "1.0.0";

// The data's `name`, else its `label` (each only when a non-empty string), else the kind's name.
std::string display_name(const Document& doc);

// The roots and everything they need, folders first, then by depth, then in walk order.
// The caller holds the running-world lock.
std::vector<ExplainedDoc> explain_dependencies(const LiveWorld& world, const std::vector<std::string>& roots);

// The document as an adventure stores it: per-user ownership dropped, version 0, no `reveals`.
std::optional<Document> export_copy(const LiveWorld& world, std::string_view id);

// Adds every hash that follows "asset:" or "assets/" in any string inside `value`: exactly 64
// hexadecimal digits, none of them upper-case.
void collect_asset_refs(const json::Value& value, AssetHashes& hashes);

// Saves every open text, then selects and copies under one hold of the running-world lock;
// finds the stored assets the copies reference after it. 409 "no game in session" when no
// world runs.
boost::asio::awaitable<ApiResult<AdventureSelection>> collect_adventure_documents(AppState& state,
                                                                                  const std::vector<std::string>& roots);

// The total size of the stored files of the hashes; what cannot be examined adds nothing.
std::uint64_t asset_bytes(const assets::AssetStore& store, const AssetHashes& hashes);

// "^{v}" for a release, ">={v}, <{major+1}" for a pre-release, nothing for a text that is no
// semantic version.
std::optional<std::string> system_requirement(std::string_view version);

}  // namespace kestu::server
