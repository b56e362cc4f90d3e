#pragma once
// The co-edited entry texts of the running world: each text open in an editor keeps its shared
// document here while at least one session has it open, and each entry edited since its last
// revision keeps the users who edited it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "crdt/awareness.hpp"
#include "crdt/document.hpp"

namespace kestu::server {

struct BodyState {
  crdt::Document doc;
  // Session id to the awareness clients that session announced, with their last clocks.
  std::unordered_map<std::uint64_t, crdt::AwarenessClocks> participants;
  // Stands for the size of `doc` encoded as one update; measured exactly only near the limit.
  std::uint64_t applied_bytes = 0;
  bool has_content = false;
  std::optional<std::chrono::steady_clock::time_point> unsaved_since;
  std::chrono::steady_clock::time_point last_change{};
};

struct PendingEdits {
  std::set<std::string> authors;  // user ids, sorted
  std::chrono::steady_clock::time_point last_change{};
};

using OpenBodies = std::map<std::string, BodyState, std::less<>>;
using PendingEditsMap = std::map<std::string, PendingEdits, std::less<>>;

}  // namespace kestu::server
