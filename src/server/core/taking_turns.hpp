#pragma once
// Jobs queued by whom they are charged to, taken in turns: the blocking pool and the password
// lane serve their principals this way.

#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "server/core/principal.hpp"

namespace kestu::server {

// Turns among share keys: each key with jobs waiting is in `turns` once; a thread takes the
// first key's oldest job and puts the key at the back while it has more.
struct TakingTurns {
  std::map<ShareKey, std::deque<std::function<void()>>> waiting;
  std::deque<ShareKey> turns;

  bool empty() const { return turns.empty(); }
  void add(const ShareKey& key, std::function<void()> job) {
    auto& queue = waiting[key];
    if (queue.empty()) turns.push_back(key);
    queue.push_back(std::move(job));
  }
  std::function<void()> take() {
    ShareKey key = std::move(turns.front());
    turns.pop_front();
    auto found = waiting.find(key);
    std::function<void()> job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
      waiting.erase(found);
    else
      turns.push_back(std::move(key));
    return job;
  }
};

}  // namespace kestu::server
