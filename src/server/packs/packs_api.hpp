#pragma once
// The compendium routes: every pack for an administrator, the running world's packs, a pack's
// index and one entry for its members, removing a pack, and the world's content choices.

#include <map>
#include <optional>
#include <span>
#include <string>

#include "json/record.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/db/server_records.hpp"
#include "server/db/world_content_record.hpp"
#include "server/systems/pack_rows.hpp"

namespace kestu::server {

// The query of a pack's index; `embedded` true lists the entries nested in others.
struct PackIndexQuery {
  bool embedded = false;
  std::optional<std::string> type;    // comma-separated document types
  std::optional<std::string> fields;  // comma-separated paths into each entry's data
};
template <>
struct RouteInput<PackIndexQuery> {
  static boost::asio::awaitable<std::expected<PackIndexQuery, http::Response>> read(http::Request& request);
};

// The body of PUT /api/world/content (an object, or the array [ruleset, packs]).
struct ContentPatch {
  std::optional<std::string> ruleset;
  std::map<std::string, PackChoice> packs;
};

// At most this many field paths in one index request.
inline constexpr std::size_t max_index_fields = 16;

// The JSON array of the index of a pack file's entries; 400 "bad fields", 404 "pack file
// missing", 500 for the database. Blocks: run it on the blocking pool.
ApiResult<std::string> pack_index_text(const std::filesystem::path& data, std::string_view pack_id,
                                       const PackIndexQuery& query);

// Every pack row as one JSON object (braces included).
void write_pack_row(json::Writer& writer, const PackRow& pack);

std::span<const GatedRoute> pack_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::ContentPatch> {
  using T = kestu::server::ContentPatch;
  static constexpr std::string_view name = "ContentPatch";
  static constexpr auto fields = std::make_tuple(json::field("ruleset", &T::ruleset), json::required("packs", &T::packs));
};
