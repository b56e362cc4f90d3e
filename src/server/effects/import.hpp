#pragma once
// Importing a folder of WebM effect clips into effects/<id>: copying the clips, describing
// them from their file names (and, failing that, from the file's first bytes) and writing the
// library record. One import at a time, on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/effects/library.hpp"
#include "server/effects/effects_state.hpp"

namespace kestu::server {

struct AppState;

struct ClipSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ClipSize&) const = default;
};

struct ClipNameParts {
  std::string name;
  std::optional<ClipSize> size;
  std::optional<std::uint32_t> ft;
  bool operator==(const ClipNameParts&) const = default;
};

// The clip's name, size word and distance word from a file stem; nothing when no word is left.
std::optional<ClipNameParts> parse_clip_name(std::string_view prefix, std::string_view stem);

// Appends the path, relative to `root`, of every WebM file in `folder` and below, depth first
// in byte order of the names. Links to folders are followed, but no folder is entered twice.
void collect_webm_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                        std::vector<std::filesystem::path>& found);

// The clip of one WebM file of a library; nothing when the file is not usable as a clip.
std::optional<Clip> probe_effect_file(const std::filesystem::path& library_folder, std::string_view prefix,
                                      const std::filesystem::path& relative);

// Every clip of the library folder, sorted by name, then distance (none first).
std::vector<Clip> build_clip_list(const std::filesystem::path& library_folder, std::string_view prefix);

// Imports `source` into <data>/effects/<id>, advancing the job as it goes. Stops between files
// once `effects.stop` is set. Failure: its message is the job's `error`; the source's own
// problems are refusals, a file or folder the disk fails is a storage failure.
ApiResult<Library> import_effect_library(const std::filesystem::path& data, const std::filesystem::path& source,
                                         EffectsState& effects);

// The thread body: the import, then the job back to idle with its outcome.
void run_effects_import(const std::shared_ptr<AppState>& state, const std::filesystem::path& source);

// Claims the job: 409 while an import runs or a library is being deleted, 503 at shutdown.
ApiResult<void> claim_effects_import(EffectsState& effects);

// Gives a claim back however the claimant leaves: unless released (the thread took the job
// over), the job returns to idle with `failure` as its error.
struct EffectsClaim {
  EffectsState* effects = nullptr;
  std::string failure;
  explicit EffectsClaim(EffectsState& owner) : effects(&owner) {}
  EffectsClaim(const EffectsClaim&) = delete;
  EffectsClaim& operator=(const EffectsClaim&) = delete;
  ~EffectsClaim();
  void release() { effects = nullptr; }
};

// Starts the import thread, which the state keeps for shutdown. Fails (the job idle again with
// the reason as its error) when the thread cannot start.
ApiResult<void> start_effects_import_thread(const std::shared_ptr<AppState>& state, std::filesystem::path source,
                                            EffectsClaim& claim);

// Shutdown: the import stops between files and its thread is joined.
void stop_effects_import(EffectsState& effects);

EffectImportJob copy_effects_job(EffectsState& effects);
json::Value write_effects_job(const EffectImportJob& job);

}  // namespace kestu::server
