/*
 * Lists the installed packs, runs the single import job and answers the lookups behind the file
 * routes. A job is claimed first, then installs its files one by one while updating its progress,
 * and is returned to idle by end_job, reached through either run_ddpack_import or an ImportClaim.
 * Three mutexes divide the shared state: one for the cached list, one for the job's progress and
 * one for the worker thread. The job's mutex is not held while a pack is being unpacked, so its
 * progress can be read meanwhile.
 */
#include "server/ddpacks/packs.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/core/named_logger.hpp"
#include "server/core/url_path.hpp"
#include "server/ddpacks/install.hpp"
#include "server/ddpacks/pck.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view import_running = "a Dungeondraft pack import is already running";
constexpr std::string_view delete_running = "a Dungeondraft pack is being deleted";
constexpr std::string_view shutting_down = "the server is shutting down";

}  // namespace

PackList load_ddpacks(const fs::path& data) {
  // Keeps the lower-cased name beside the pack, so that it is made once per pack and not in each
  // comparison.
  struct Listed {
    std::string key;
    Pack pack;
  };
  std::vector<Listed> listed;
  std::error_code error;
  fs::directory_iterator it{data / "ddpacks", error};
  // The error_code forms are used because the plain ones throw. A missing ddpacks folder gives an
  // empty list, and an error midway ends the walk with the packs found so far.
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    auto pack = read_pack_record(it->path());
    if (!pack) continue;
    std::string key = shared::to_lower(pack->name);
    listed.push_back({std::move(key), std::move(*pack)});
  }
  std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) { return a.key < b.key; });
  PackList packs;
  packs.reserve(listed.size());
  for (Listed& entry : listed) packs.push_back(std::move(entry.pack));
  return packs;
}

// Loading under the lock makes simultaneous callers wait for one read of the disk. The list is
// const and shared, so a caller can go on using its copy of the pointer after the cache is
// forgotten.
std::shared_ptr<const PackList> cached_ddpacks(DdPacksState& packs, const fs::path& data) {
  std::lock_guard lock(packs.cache_mutex);
  if (!packs.cache) packs.cache = std::make_shared<const PackList>(load_ddpacks(data));
  return packs.cache;
}

void forget_ddpack_cache(DdPacksState& packs) {
  // Declared before the lock and therefore destroyed after it is released: if this was the last
  // reference, the list is freed without holding up other users of the cache.
  std::shared_ptr<const PackList> dropped;
  std::lock_guard lock(packs.cache_mutex);
  dropped = std::move(packs.cache);
}

// The checks and the claim happen under one lock, so two callers cannot both succeed.
ApiResult<void> claim_ddpack_import(DdPacksState& packs) {
  std::lock_guard lock(packs.job_mutex);
  if (packs.job.running) return std::unexpected(api_error(409, import_running));
  if (packs.job.deleting) return std::unexpected(api_error(409, delete_running));
  if (packs.stop.load()) return std::unexpected(api_error(503, shutting_down));
  packs.job = DdImportState{};
  packs.job.running = true;
  return {};
}

namespace {

// Marks the job idle; the caller holds the job mutex.
void end_job(DdImportState& job) {
  // The counts, imported names and errors stay, so the outcome can still be read until the next
  // claim clears it.
  job.running = false;
  job.current.reset();
}

}  // namespace

// Needs a claim that still holds its job, since the pointer is dereferenced. Emptying it first
// keeps the destructor from giving the job back a second time.
DdImportState ImportClaim::finish() {
  if (!temporary_file.empty()) {
    std::error_code ignored;
    fs::remove(temporary_file, ignored);
  }
  DdPacksState& owner = *std::exchange(packs, nullptr);
  std::lock_guard lock(owner.job_mutex);
  if (failure) owner.job.errors.push_back(std::move(*failure));
  end_job(owner.job);
  return owner.job;
}

ImportClaim::~ImportClaim() {
  if (packs) (void)finish();
}

void install_ddpack_files(const fs::path& data, const std::vector<fs::path>& files, DdPacksState& packs) {
  {
    std::lock_guard lock(packs.job_mutex);
    packs.job.total = files.size();
  }
  // The same flag is checked between files here and handed to the installer for the time within a
  // file.
  const InstallControl control{.stop = &packs.stop, .rename = {}};
  for (std::size_t i = 0; i < files.size() && !packs.stop.load(); ++i) {
    {
      std::lock_guard lock(packs.job_mutex);
      if (files[i].has_filename())
        packs.job.current = lossy_utf8(files[i].filename().native());
      else
        packs.job.current.reset();
    }
    auto installed = import_ddpack(data, files[i], control);
    // Done after failures too, and before the progress is updated: whoever sees the new count and
    // then asks for the list does not get the one cached before this file.
    forget_ddpack_cache(packs);
    std::lock_guard lock(packs.job_mutex);
    if (installed) {
      named_logger("kestu_server")
          ->info("imported Dungeondraft pack pack={} pictures={}", installed->id, installed->assets.size());
      packs.job.imported.push_back(installed->name);
    } else {
      packs.job.errors.push_back(std::move(installed).error());
    }
    // Counts failed files as well: with three files of which the second fails, it still goes 1, 2,
    // 3.
    packs.job.done = i + 1;
  }
}

void run_ddpack_import(const fs::path& data, const std::vector<fs::path>& files, DdPacksState& packs) {
  install_ddpack_files(data, files, packs);
  std::lock_guard lock(packs.job_mutex);
  end_job(packs.job);
}

ApiResult<void> start_ddpack_import_thread(const std::shared_ptr<AppState>& state, std::vector<fs::path> files,
                                           ImportClaim claim) {
  DdPacksState& packs = ddpacks_state(*state);
  std::lock_guard lock(packs.worker_mutex);
  // The last job's thread has given its claim back; it is at most returning now.
  if (packs.worker.thread.joinable()) packs.worker.thread.join();
  try {
    // The thread holds its own reference to the state, so the state outlives the job. Any earlier
    // thread had to be joined above, because assigning to a std::thread that is still joinable
    // terminates the program.
    packs.worker.thread = std::thread([keep = std::shared_ptr<AppState>(state), files = std::move(files)]() mutable {
      run_ddpack_import(keep->data, files, ddpacks_state(*keep));
      files.clear();
      keep.reset();
    });
  } catch (const std::system_error& error) {
    // The claim is not released on this path, so its destructor adds this text to the job's errors
    // and makes the job idle.
    claim.failure = fmt::format("the import could not start ({})", error.what());
    return std::unexpected(api_error(500, *claim.failure));
  }
  // From here on the thread ends the job. Without the release, the claim's destructor would mark
  // the job idle while the import is still running.
  claim.release();
  return {};
}

void stop_ddpack_import(DdPacksState& packs) {
  // Set before waiting for the lock and the thread, so that a running import can already wind
  // down. It also makes later claims fail with 503.
  packs.stop.store(true);
  std::lock_guard lock(packs.worker_mutex);
  // A thread cannot join itself, so the join is left out when this runs on the worker thread.
  // Joining with the mutex held does not block the job, which takes only the job and cache
  // mutexes.
  if (packs.worker.thread.joinable() && packs.worker.thread.get_id() != std::this_thread::get_id())
    packs.worker.thread.join();
}

json::Value write_ddpack_state(const DdImportState& job) {
  json::Value out = json::Value::object();
  out["running"] = job.running;
  out["current"] = job.current ? json::Value(*job.current) : json::Value(nullptr);
  out["total"] = job.total;
  out["done"] = job.done;
  out["imported"] = job.imported;
  out["errors"] = job.errors;
  return out;
}

DdImportState copy_ddpack_state(DdPacksState& packs) {
  std::lock_guard lock(packs.job_mutex);
  return packs.job;
}

// The result points into the given list, so the caller must keep that list alive while using it.
// An asset without a thumbnail never matches by it.
std::optional<PackPicture> find_pack_picture(const PackList& packs, std::string_view id, std::string_view path) {
  auto pack = std::ranges::find_if(packs, [&](const Pack& p) { return p.id == id; });
  if (pack == packs.end()) return std::nullopt;
  auto picture = std::ranges::find_if(pack->assets, [&](const PackAsset& a) { return a.file == path || a.thumb == path; });
  if (picture == pack->assets.end()) return std::nullopt;
  return PackPicture{&*pack, &*picture};
}

// Looser than is_plain_pack_path: "a//b" and "a/./b" pass, while "./a", "C:x" and "a\..\b" do not.
bool is_servable_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    auto at = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (part == ".." || (first && part == ".")) return false;
    first = false;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return true;
}

std::string ddpack_file_url(std::string_view id, std::string_view path) {
  return fmt::format("/ddpacks/{}/{}", id, encode_path_segments(path));
}

}  // namespace kestu::server
