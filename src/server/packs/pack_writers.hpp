#pragma once
// Everything that writes compendium packs: publishing one pack (file and row together), the
// built-in compendiums of the installed game systems, the packs of built game systems, and
// the removal of packs. All of it blocks: run it on the blocking pool or before serving.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

// Writes the pack's file and then its registry row (its `entries` from the written file)
// under the pack-writer lock; gives the row as stored, or the failing step's storage failure
// (500 with the file system's or the database's text).
ApiResult<PackRow> publish_pack(AppState& state, PackRow row, const std::vector<Document>& docs);

// The registry row under the server database lock (insert, or replace every column); a
// database failure is db_error's.
ApiResult<void> store_pack_row(AppState& state, const PackRow& row);

// Installs, for every installed game system with content/index.json, each listed pack whose
// row is missing, older (another source text) or has lost its file. Never fails: problems
// are logged (a refused pack as a warning, a storage failure with its cause) and the next
// pack is tried.
void install_builtin_packs(AppState& state);

// Installs one pack of a system's content folder. A pack file that can't be read, written
// or registered is a storage failure; a line that is not a document is refused with the
// reader's text.
ApiResult<void> install_builtin_pack(AppState& state, const std::filesystem::path& content_folder,
                                     std::string_view system_folder, const std::string& pack_id,
                                     const json::Value& spec, const std::string& source);

// "Built-in · SRD 5.1 / 5.2 · dnd5e {version} · r{revision}".
std::string builtin_source_text(std::string_view version, std::uint64_t revision);

// One pack of a game system built in the system builder.
struct BuiltPackDef {
  std::string name;   // lower-case letters, digits and dashes
  std::string label;
  std::string kind;   // "Actor" for actors; anything else is stored as "Item"
  std::vector<Document> docs;
};

// The built system as far as its packs go.
struct BuiltSystemPacks {
  std::string id;
  std::string title;
  std::string version;
  std::vector<BuiltPackDef> packs;
};

// Removes the system's built-system packs that are no longer in it, then writes every pack
// of it ("{system}.{name}"). The first failure stops as a storage failure with the text
// "{label}: {error}" (file) or the database text (row); the packs before it stay written.
ApiResult<void> save_built_system_packs(AppState& state, const BuiltSystemPacks& system);

// Removes row and file of every pack of `system_id` whose source starts with "Built system"
// and whose id is not in `keep`. Failures are skipped silently.
void drop_pack(AppState& state, std::string_view system_id, const std::vector<std::string>& keep);

}  // namespace kestu::server
