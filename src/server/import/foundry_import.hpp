#pragma once
// Importing a Foundry world into a new or an existing world: one import at a time, the
// documents checked and written in one transaction, matched Foundry users made members, the
// report kept beside the world as import-report.json.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundry/world.hpp"
#include "json/record.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/systems/pack_rows.hpp"

namespace kestu::server {

struct AppState;

// What an import is asked to do (the body of POST /api/import; the subcommand's flags).
struct ImportRequest {
  std::string path;  // the Foundry world's folder as typed
  std::optional<std::string> world;  // re-import into this world; none makes a new one
  std::optional<std::string> title;
  bool packs = true;
  std::optional<std::string> system;
  bool skip_changed = false;
};

// One compendium imported with a world.
struct ImportedPack {
  PackRow pack;
  foundry::ImportReport report;
};

struct ImportOutcome {
  WorldRow world;
  foundry::ImportReport report;
  std::vector<ImportedPack> packs;
};

inline constexpr std::string_view import_running_text = "an import is already running";
inline constexpr std::string_view import_report_file = "import-report.json";
inline constexpr std::string_view reimport_snapshot_name = "Before re-importing from Foundry";
inline constexpr std::string_view broken_limits_note = "documents that break Kestu's limits";
inline constexpr std::string_view gm_became_player_note = "Foundry game masters became players (give GM roles by hand)";

// Holds the one-import permit while it lives; `held` is false when another import has it.
struct ImportGuard {
  explicit ImportGuard(std::atomic<bool>& flag);
  ImportGuard(const ImportGuard&) = delete;
  ImportGuard& operator=(const ImportGuard&) = delete;
  ~ImportGuard();
  std::atomic<bool>& flag;
  bool held = false;
};

// The whole import, on behalf of `user_id`. The conversion and the file and database work run
// on the blocking pool. 409 "an import is already running" while another import runs.
boost::asio::awaitable<ApiResult<ImportOutcome>> run_foundry_import(AppState& state, std::string user_id,
                                                                    ImportRequest request);

// Leaves out documents that break the document limits, with their descendants, counted in one
// lost note with "{kind} {id}: {message}" examples.
void drop_invalid_documents(foundry::WorldImport& imported);

// Writes the documents into <folder>/world.sqlite in one transaction. With `skip_changed`, a
// document edited or deleted since the last import, or never imported, is left alone and
// counted in the report's skipped_changed. Blocking.
ApiResult<void> write_imported_documents(const std::filesystem::path& world_folder, foundry::WorldImport& imported,
                                         bool skip_changed);

// The import report kept in the folder: written under a temporary name, then renamed. Blocking.
ApiResult<void> save_import_report(const std::filesystem::path& world_folder, const foundry::ImportReport& report);

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::ImportRequest> {
  using T = kestu::server::ImportRequest;
  static constexpr std::string_view name = "ImportRequest";
  static constexpr auto fields =
      std::make_tuple(json::required("path", &T::path), json::field("world", &T::world), json::field("title", &T::title),
                      json::field("packs", &T::packs), json::field("system", &T::system),
                      json::field("skip_changed", &T::skip_changed));
};
