#pragma once
// The generation jobs of the application state: every image or model generation that was
// started, newest first, behind a mutex of their own that is held only for short work in
// memory. The generators folder fills and reads the list.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/meta.hpp"

namespace kestu::server {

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

}  // namespace kestu::server
