#pragma once
// The generation jobs: every image or model generation that was started, newest first, behind
// a mutex of their own that is held only for short work in memory. The application state keeps
// the list in a slot that this folder alone fills and reads (gen_jobs).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/meta.hpp"

namespace kestu::server {

struct AppState;

enum class GenKind { image, model };

struct GenJob {
  std::string id;
  GenKind kind = GenKind::image;
  std::string prompt;  // as the requester gave it, trimmed; never holds the house style
  std::string world;
  std::string by;
  std::int64_t started = 0;
  std::optional<std::int64_t> finished;
  std::string state;  // "running", "done" or "failed"
  std::optional<std::string> error;
  std::optional<assets::AssetMeta> asset;
};

struct GenJobList {
  std::mutex mutex;
  std::vector<GenJob> jobs;  // newest first
};

// The generation jobs of every world of `state`, made on first use.
GenJobList& gen_jobs(AppState& state);

}  // namespace kestu::server
