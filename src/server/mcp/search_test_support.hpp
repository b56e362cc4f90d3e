#pragma once
// For tests and benchmarks: the search tool's two steps in one call, on a running world the
// caller holds. The tool itself takes the candidates under the running-world lock and matches
// them on the blocking pool.

#include <vector>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "server/mcp/world_tools.hpp"

namespace kestu::server::testing {

inline ToolOutcome search_world(const LiveWorld& world, const SessionUser& user, const json::Value& args) {
  const std::vector<Document> docs = TRY(search_candidates(world, user, args));
  return search_among(docs, args);
}

}  // namespace kestu::server::testing
