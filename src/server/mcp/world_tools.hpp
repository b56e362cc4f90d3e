#pragma once
// The reading world tools (world_info, search, read) over a running world, with the lock
// already held, and the pieces of search that tests and the benchmark reach directly.

#include <string>
#include <string_view>
#include <vector>

#include "assets/meta.hpp"
#include "json/json.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/richtext/link_names.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

// A kind as an agent types it: the exact wire name, else the refusal "unknown kind {}".
ApiResult<DocKind> parse_kind(std::string_view text);

ToolOutcome world_info_of(const LiveWorld& world, const SessionUser& user);
ToolOutcome search_world(const LiveWorld& world, const SessionUser& user, const json::Value& args);
// search_world in two steps: the documents it reads (copies of what the user may see of the
// asked kinds), taken with the lock held, then the matching over them, which needs no lock.
ApiResult<std::vector<Document>> search_candidates(const LiveWorld& world, const SessionUser& user,
                                                  const json::Value& args);
ToolOutcome search_among(const std::vector<Document>& docs, const json::Value& args);
ToolOutcome read_document(const LiveWorld& world, const SessionUser& user, std::string_view id);

// The writing tools' cores, given the batch id (and a drawn id) of the call.
ToolOutcome create_entry_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string id,
                            const json::Value& args);
ToolOutcome update_entry_in(LiveWorld& world, const SessionUser& user, std::string_view batch, const json::Value& args);
// The document create_document makes from its arguments (id drawn, kind checked), or why not.
ApiResult<Document> document_to_create(const SessionUser& user, const json::Value& args);
ToolOutcome create_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch, Document doc);
ToolOutcome update_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch,
                               const DocumentUpdate& update);
ToolOutcome delete_document_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string_view id);
// set_image after its argument and asset checks, with the canonical reference of the asset.
ToolOutcome set_image_in(LiveWorld& world, const SessionUser& user, std::string_view batch, std::string_view id,
                         std::string_view reference, std::string_view as, bool is_model_asset);

// "asset:" + hash + "." + the extension of the stored media type, and "/assets/" + the same.
std::string asset_reference_of(const assets::AssetMeta& meta);
std::string asset_url_of(const assets::AssetMeta& meta);

// (lower-cased name, id) of every entry the user can see, for wiki links.
LinkNamePairs entry_link_targets(const LiveWorld& world, const SessionUser& user);

// A new document's ownership: owned by an observer or player alone; empty for the GMs.
Ownership new_document_ownership(const SessionUser& user);

// An entry text as search reads it: tags removed, white space runs made single spaces.
std::string clean_entry_text(std::string_view html);

// A text lower-cased one character at a time, with the start (byte offset in the source) of the
// character each lower-cased byte came from.
struct LoweredText {
  std::string text;
  std::vector<std::uint32_t> source_offsets;  // one per byte of `text`
};
LoweredText lower_by_character(std::string_view text);

// The snippet around the first match of `lowered_query` (lowered the same way) in `cleaned`,
// cut on characters; none when it does not occur.
std::optional<std::string> find_snippet(std::string_view cleaned, std::string_view lowered_query);

}  // namespace kestu::server
