// Stand-in bodies of the tools whose groups are not written yet: each answers the failure
// "not built yet". A group that lands defines its bodies in its own file and removes them here.

#include "server/mcp/tool_bodies.hpp"

namespace kestu::server {

namespace {
std::unexpected<std::string> not_built() { return std::unexpected(std::string(tool_not_built_text)); }
}  // namespace

// World tools.
boost::asio::awaitable<ToolOutcome> tool_world_info(AppState&, const AiSession&) { co_return not_built(); }
boost::asio::awaitable<ToolOutcome> tool_search(AppState&, const AiSession&, const json::Value&) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_read(AppState&, const AiSession&, std::string) { co_return not_built(); }
boost::asio::awaitable<ToolOutcome> tool_create_entry(AppState&, const AccessKey&, const AiSession&,
                                                      const json::Value&) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_update_entry(AppState&, const AccessKey&, const AiSession&,
                                                      const json::Value&) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_create_document(AppState&, const AccessKey&, const AiSession&,
                                                         const json::Value&) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_update_document(AppState&, const AccessKey&, const AiSession&,
                                                         DocumentUpdate) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_delete_document(AppState&, const AccessKey&, const AiSession&, std::string) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_set_image(AppState&, const AccessKey&, const AiSession&, const json::Value&) {
  co_return not_built();
}
boost::asio::awaitable<ToolOutcome> tool_upload_asset(AppState&, const AiSession&, const json::Value&) {
  co_return not_built();
}

}  // namespace kestu::server
