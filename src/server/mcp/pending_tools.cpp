// Stand-in bodies of the tools whose groups are not written yet: each answers the failure
// "not built yet". A group that lands defines its bodies in its own file and removes them here.

#include "server/mcp/tool_bodies.hpp"

namespace kestu::server {

namespace {
std::unexpected<std::string> not_built() { return std::unexpected(std::string(tool_not_built_text)); }
}  // namespace

// Table tools.
ToolOutcome tool_scene_state(LiveWorld&, const AiSession&, const json::Value&) { return not_built(); }
ToolOutcome tool_chat(LiveWorld&, const AiSession&, std::string_view, std::string_view, const json::Value&) {
  return not_built();
}
ToolOutcome tool_roll(LiveWorld&, const AiSession&, std::string_view, std::string_view, const json::Value&) {
  return not_built();
}
ToolOutcome tool_combat(LiveWorld&, const AiSession&, std::string_view, std::string_view, const json::Value&) {
  return not_built();
}
ToolOutcome tool_place_token(LiveWorld&, const AiSession&, std::string_view, const json::Value&) {
  return not_built();
}
ToolOutcome tool_update_token(LiveWorld&, const AiSession&, std::string_view, const json::Value&) {
  return not_built();
}
ToolOutcome tool_change_hp(LiveWorld&, const AiSession&, std::string_view, const json::Value&) { return not_built(); }

}  // namespace kestu::server
