#pragma once
// Test helpers for the table tools: a call's AI session for a test user, and an outcome as
// one comparable text.

#include <string>

#include "json/json.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server::testing {

inline AiSession session_of(const SessionUser& user) {
  return AiSession{AccessKey{.id = "key", .user_id = user.id, .name = "agent", .created = 0}, user, {}};
}

// The answer written compactly, or the failure text.
inline std::string outcome_text(const ToolOutcome& outcome) {
  return outcome ? json::write(*outcome) : outcome.error().message;
}

}  // namespace kestu::server::testing
