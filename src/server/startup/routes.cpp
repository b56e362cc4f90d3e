#include "server/startup/routes.hpp"

#include <string>

#include "server/state/app_state.hpp"
#include "server/accounts/auth_api.hpp"
#include "server/state/autosave.hpp"
#include "server/http/static_files.hpp"
#include "server/catalogue/worlds.hpp"

namespace kestu::server {

namespace {

// clang-format off
// API routes, under /api: method, path, the handler's name.
constexpr RouteEntry api_routes[] = {
    {"GET", "/server", "get_server_settings"},
    {"PUT", "/server", "put_server_settings"},
    {"GET", "/server/public", "public_address"},
    {"POST", "/login", "login"},
    {"POST", "/join", "join"},
    {"POST", "/logout", "logout"},
    {"GET", "/me", "me"},
    {"GET", "/users", "list_world_users"},
    {"POST", "/users", "create_world_user"},
    {"PUT", "/users/{id}", "set_user_role"},
    {"POST", "/users/{id}/invite", "reset_invite"},
    {"GET", "/accounts", "list_accounts"},
    {"POST", "/accounts", "create_account"},
    {"GET", "/systems", "list_systems_handler"},
    {"GET", "/snapshots", "list_snapshots_handler"},
    {"POST", "/snapshots", "create_snapshot_handler"},
    {"DELETE", "/snapshots/{id}", "delete_snapshot_handler"},
    {"POST", "/snapshots/{id}/restore", "restore_snapshot_handler"},
    {"POST", "/branches", "create_branch_handler"},
    {"POST", "/branches/promote", "promote_branch_handler"},
    {"DELETE", "/branches/{id}", "delete_branch_handler"},
    {"GET", "/worlds", "list_worlds_handler"},
    {"POST", "/worlds", "create_world_handler"},
    {"POST", "/worlds/stop", "stop_world_handler"},
    {"PATCH", "/worlds/{id}", "update_world_handler"},
    {"GET", "/systems/{id}/content", "system_content_handler"},
    {"POST", "/worlds/{id}/launch", "launch_world_handler"},
    {"GET", "/worlds/{id}/members", "world_members_handler"},
    {"PUT", "/worlds/{id}/members/{user}", "set_member_role_handler"},
    {"GET", "/custom-systems", "list_custom_systems"},
    {"POST", "/custom-systems/import", "import_custom_system"},
    {"POST", "/custom-systems/{id}/entries", "add_to_system_pack"},
    {"GET", "/custom-systems/{id}", "get_custom_system"},
    {"PUT", "/custom-systems/{id}", "update_custom_system"},
    {"DELETE", "/custom-systems/{id}", "delete_custom_system"},
    {"POST", "/assets/token", "upload_token_image"},
    {"GET", "/assets", "list_assets_handler"},
    {"POST", "/assets", "handle_asset_upload"},
    {"GET", "/sources/changed", "adventure_changes_handler"},
    {"PUT", "/sources/baselines", "set_source_baselines"},
    {"GET", "/sources/{id}", "compare_with_source_handler"},
    {"GET", "/world/content", "get_world_content"},
    {"PUT", "/world/content", "update_world_content"},
    {"GET", "/packs", "browse_packs"},
    {"GET", "/packs/all", "list_all_packs"},
    {"GET", "/packs/sources", "scan_pack_sources"},
    {"POST", "/packs/import", "start_pack_import"},
    {"DELETE", "/packs/{id}", "delete_compendium"},
    {"GET", "/packs/{id}/index", "pack_index"},
    {"GET", "/packs/{id}/entries/{entry}", "pack_entry"},
    {"GET", "/content", "list_content"},
    {"POST", "/content", "install_content_pack"},
    {"DELETE", "/content/{id}", "remove_content_pack"},
    {"POST", "/adventures/preview", "preview_adventure"},
    {"POST", "/adventures/export", "export_adventure"},
    {"GET", "/adventures/{id}/zip", "adventure_zip"},
    {"POST", "/adventures/{id}/import", "import_adventure"},
    {"GET", "/site/view", "site_view"},
    {"GET", "/site/book", "site_book"},
    {"POST", "/site/zip", "site_zip"},
    {"GET", "/publish", "list_publish_links"},
    {"POST", "/publish", "create_publish_link"},
    {"DELETE", "/publish/{token}", "delete_publish_link"},
    {"POST", "/publish/{token}/rotate", "rotate_publish_link"},
    {"GET", "/published/{token}", "published_view"},
    {"GET", "/keys", "list_my_access_keys"},
    {"POST", "/keys", "create_access_key"},
    {"GET", "/keys/activity", "key_activity"},
    {"DELETE", "/keys/{id}", "revoke_access_key"},
    {"GET", "/generators", "get_generators"},
    {"PUT", "/generators", "put_generators"},
    {"POST", "/generators/{id}/tools", "list_generator_tools"},
    {"GET", "/generate", "list_generation_jobs"},
    {"POST", "/generate", "post_generate"},
    {"PUT", "/generate/style", "put_house_style"},
    {"GET", "/generate/{id}", "get_generation_job"},
    {"GET", "/worlds/{id}/import-report", "get_import_report"},
    {"POST", "/import", "start_import"},
    {"GET", "/import/scan", "scan_import_sources"},
    {"GET", "/ddpacks", "list_ddpacks"},
    {"POST", "/ddpacks/import", "import_ddpacks_from_folder"},
    {"POST", "/ddpacks/upload", "upload_ddpack"},
    {"GET", "/ddpacks/browse", "browse_ddpacks"},
    {"POST", "/ddpacks/use", "use_ddpack_asset"},
    {"DELETE", "/ddpacks/{id}", "delete_ddpack"},
    {"GET", "/effects", "list_effect_libraries"},
    {"POST", "/effects/import", "start_effects_import"},
    {"GET", "/effects/clips", "list_effect_clips"},
    {"DELETE", "/effects/{id}", "delete_effect_library"},
    {"GET", "/tokens", "list_token_library"},
    {"POST", "/tokens", "add_token_art"},
    {"POST", "/tokens/folders", "create_token_folder"},
    {"PATCH", "/tokens/folders/{id}", "update_token_folder"},
    {"DELETE", "/tokens/folders/{id}", "delete_token_folder"},
    {"PATCH", "/tokens/{hash}", "update_token_art"},
    {"DELETE", "/tokens/{hash}", "delete_token_art"},
};
constexpr RouteEntry top_routes[] = {
    {"GET", "/p/{*path}", "serve_publish_page"},
    {"GET", "/ws", "ws_handler"},
    {"POST", "/mcp", "handle_mcp_post"},
    {"GET", "/mcp", "mcp_get_answer"},
    {"DELETE", "/mcp", "mcp_get_answer"},
    {"GET", "/assets/{*path}", "serve_asset"},
    {"GET", "/system-assets/{*path}", "serve_system_asset"},
    {"GET", "/content/{id}/{*path}", "serve_content_file"},
    {"GET", "/effects/{lib}/{*path}", "serve_effect_file"},
    {"GET", "/ddpacks/{pack}/{*path}", "serve_ddpack_file"},
};
// clang-format on

// The answer of a route whose handler comes with a later part of the server. The body is
// never read: a stranger's upload must not be taken in only to be refused.
boost::asio::awaitable<http::Reply> not_built_yet(std::shared_ptr<AppState>, http::Request&) {
  co_return http::error_response(api_error(501, "not built yet"));
}

// The handler a route's name stands for.
http::Handler handler_named(std::string_view name) {
  if (auto handler = account_handler_named(name)) return *std::move(handler);
  if (auto handler = catalogue_handler_named(name)) return *std::move(handler);
  return not_built_yet;
}

void register_table(http::Router& router, std::span<const RouteEntry> table) {
  for (const auto& entry : table) http::add_route(router, entry.path, entry.method, handler_named(entry.handler));
}

}  // namespace

std::span<const RouteEntry> api_route_table() { return api_routes; }
std::span<const RouteEntry> top_route_table() { return top_routes; }

http::Router build_router(const std::shared_ptr<AppState>& state, const std::optional<std::filesystem::path>& web_root,
                          const std::optional<boost::asio::any_io_executor>& runtime) {
  if (runtime) start_autosave_task(*runtime, state);

  http::Router api;
  register_table(api, api_routes);
  http::set_body_limit(api, "/content", http::BodyLimit::of(content_pack_body_limit));
  http::set_body_limit(api, "/site/zip", http::BodyLimit::of(site_zip_body_limit));
  http::set_body_limit(api, "/ddpacks/upload", http::BodyLimit::none());
  http::set_body_limit(api, "/assets", http::BodyLimit::of(asset_upload_body_limit));

  http::Router top;
  register_table(top, std::span(top_routes).first(1));  // /p/{*path}
  http::nest(top, "/api", std::move(api));
  register_table(top, std::span(top_routes).subspan(1));
  http::set_body_limit(top, "/mcp", http::BodyLimit::of(mcp_body_limit));

  std::vector<std::filesystem::path> system_folders;
  if (state->systems.installed_root) system_folders.push_back(*state->systems.installed_root);
  if (state->systems.built_root) system_folders.push_back(*state->systems.built_root);
  if (!system_folders.empty())
    http::mount(top, "/systems", http::folder_service(http::FolderServiceOptions{std::move(system_folders), false, {}}));

  if (web_root) top.fallback = http::web_client_service(*web_root);
  return top;
}

}  // namespace kestu::server
