#pragma once
// The installed Dungeondraft packs: the list read from their records, its shared cache, the
// one import job and the lookups the routes share.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/ddpacks/pack_record.hpp"
#include "server/ddpacks/ddpacks_state.hpp"

namespace kestu::server {

struct AppState;

// Every folder of <data>/ddpacks with a valid record, sorted by lower-cased name (stable).
PackList load_ddpacks(const std::filesystem::path& data);

// The shared list, loaded under the cache's mutex when the cache is empty.
std::shared_ptr<const PackList> cached_ddpacks(DdPacksState& packs, const std::filesystem::path& data);
void forget_ddpack_cache(DdPacksState& packs);

// Marks the job running and clears the last job's progress. 409 while a job runs or a delete
// removes a pack, and once shutdown has begun.
ApiResult<void> claim_ddpack_import(DdPacksState& packs);

// Gives a claim back however the claimant leaves: unless released (the job was handed on),
// the temporary file (when set) is removed and then the job returns to idle with `failure`
// (when set) appended to its errors. The file goes first, while the job is still claimed, so
// that no next claim can meet it.
struct ImportClaim {
  DdPacksState* packs = nullptr;
  std::optional<std::string> failure;
  std::filesystem::path temporary_file;
  ImportClaim() = default;
  explicit ImportClaim(DdPacksState& owner) : packs(&owner) {}
  ImportClaim(ImportClaim&& other) noexcept
      : packs(std::exchange(other.packs, nullptr)),
        failure(std::move(other.failure)),
        temporary_file(std::move(other.temporary_file)) {}
  ImportClaim& operator=(ImportClaim&&) = delete;
  ~ImportClaim();
  void release() { packs = nullptr; }
  // Gives the claim back now, as on leaving, and answers the job's state as of that moment.
  DdImportState finish();
};

// Installs the files one after the other, keeping the progress in the job state; the job
// stays claimed.
void install_ddpack_files(const std::filesystem::path& data, const std::vector<std::filesystem::path>& files,
                          DdPacksState& packs);

// Installs the files and returns the job to idle.
void run_ddpack_import(const std::filesystem::path& data, const std::vector<std::filesystem::path>& files,
                       DdPacksState& packs);

// Starts the folder job on a thread of its own, which the state keeps for shutdown.
// Fails (the claim given back, the reason among the job's errors) when the thread cannot start.
ApiResult<void> start_ddpack_import_thread(const std::shared_ptr<AppState>& state,
                                           std::vector<std::filesystem::path> files, ImportClaim claim);

// Shutdown: the job stops between entries, and its thread is joined.
void stop_ddpack_import(DdPacksState& packs);

json::Value write_ddpack_state(const DdImportState& job);
DdImportState copy_ddpack_state(DdPacksState& packs);

struct PackPicture {
  const Pack* pack = nullptr;
  const PackAsset* picture = nullptr;
};
// The first pack with the id and in it the first picture whose file or thumbnail is `path`.
std::optional<PackPicture> find_pack_picture(const PackList& packs, std::string_view id, std::string_view path);

// A relative path of plain names read as a Windows path ("/" and "\" both separate): not
// empty, no leading separator, no drive, no leading "." and no ".." anywhere, and no NUL.
// The file routes build disk paths only from such paths.
bool is_servable_path(std::string_view path);

// "/ddpacks/{id}/{path, each segment percent-encoded}".
std::string ddpack_file_url(std::string_view id, std::string_view path);

}  // namespace kestu::server
