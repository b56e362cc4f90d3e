#pragma once
// The effects' own state: the one import job, behind a mutex that guards nothing else. The
// application state keeps it in a slot that this folder alone fills and reads (effects_state).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/ddpacks/ddpacks_state.hpp"

namespace kestu::server {

struct EffectImportJob {
  bool running = false;
  std::optional<std::string> library;  // the id being imported or last imported
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::optional<std::string> error;  // the failure of the last import
};

struct EffectsState {
  std::mutex job_mutex;
  EffectImportJob job;
  // A delete is removing a library folder: a claim meanwhile is refused.
  bool deleting = false;

  // Set at shutdown: the import stops between files and takes no new claim.
  std::atomic<bool> stop{false};
  std::mutex worker_mutex;
  ImportWorker worker;
};

// The effects' state of `state`, made on first use.
EffectsState& effects_state(AppState& state);

}  // namespace kestu::server
