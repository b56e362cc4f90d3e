#pragma once
// The Dungeondraft packs' own state: the shared installed-pack list and the one import job.
// Each sits behind its own mutex; no code holds both. The application state keeps it in a
// slot that this folder alone fills and reads (ddpacks_state).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestu::server {

struct AppState;
struct Pack;
using PackList = std::vector<Pack>;

struct DdImportState {
  bool running = false;
  std::optional<std::string> current;  // the pack file being installed
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::vector<std::string> imported;
  std::vector<std::string> errors;
  // A delete is removing a pack folder: a claim meanwhile is refused.
  bool deleting = false;
};

// The folder job's thread: kept so that shutdown can stop and join it. Destroyed on the
// thread itself (it held the last reference to the state), it lets itself go instead.
struct ImportWorker {
  std::thread thread;
  ImportWorker() = default;
  ImportWorker(const ImportWorker&) = delete;
  ImportWorker& operator=(const ImportWorker&) = delete;
  ~ImportWorker() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

struct DdPacksState {
  std::mutex cache_mutex;
  std::shared_ptr<const PackList> cache;  // empty until the first reader loads it

  std::mutex job_mutex;
  DdImportState job;

  // Set at shutdown: the job stops between entries and takes no new claim.
  std::atomic<bool> stop{false};
  std::mutex worker_mutex;
  ImportWorker worker;
};

// The Dungeondraft packs' state of `state`, made on first use.
DdPacksState& ddpacks_state(AppState& state);

}  // namespace kestu::server
