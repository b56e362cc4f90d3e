#pragma once
// Game systems built in the Divide Zoravuz: a definition turned into a system folder under
// the built root, read back into the registry and handed to the running world; its packs
// stored as compendium packs; and the routes of /api/custom-systems.
//
// Every change of a built system (a save, an addition to a pack, a removal) holds one lock of
// system changes from reading its definition to swapping the registry entry, so two requests
// never interleave their reads and writes. File work runs on the blocking pool.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/custom_systems/definition.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/systems.hpp"

namespace kestu::server {

// The summary of one built system.
struct CustomSystemEntry {
  std::string id;
  std::string title;
  std::string version;
  std::string author;
  std::string description;
  std::vector<std::string> worlds;  // titles of the worlds playing it, in the world list's order
};

// Largest definition a system may store: what the import and update routes accept as a body,
// so that a stored definition can always be sent back.
inline constexpr std::size_t max_definition_bytes = http::default_body_limit;

// The generated files.
json::Value built_system_manifest(const Def& def);
json::Value built_system_schema(const Def& def);
json::Value type_entries(const std::map<std::string, Type>& types);
std::string built_system_module(const json::Value& definition);

// The stored definition of a built system. 404 "no such built system" for an id that is no
// built system; a stored file that can't be read or isn't JSON is answered the same, as a
// storage failure. Blocks.
ApiResult<json::Value> read_system_definition(const SystemRegistry& registry, std::string_view id);

// Removes the system's folder (only ever <built root>/<id>) and its registry entry. Blocks.
// 404 "no such built system" (or "this server keeps no built systems"); a folder that can't be
// removed is a storage failure.
ApiResult<void> remove_built_system(SystemRegistry& registry, std::string_view id);

// Builds, stores the packs, swaps the running world's system when it plays this one, and
// answers the summary. Takes the lock of system changes.
boost::asio::awaitable<ApiResult<CustomSystemEntry>> save_custom_system(AppState& state,
                                                                        const json::Value& definition);

// Titles of the worlds whose system is `id`, in the world list's order.
boost::asio::awaitable<ApiResult<std::vector<std::string>>> worlds_using_system(AppState& state, std::string id);
boost::asio::awaitable<ApiResult<CustomSystemEntry>> custom_system_entry(AppState& state, const Manifest& manifest);

std::string write_custom_system_entry(const CustomSystemEntry& entry);

std::span<const GatedRoute> custom_system_routes();

}  // namespace kestu::server
