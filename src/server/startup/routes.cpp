/*
 * Gathers the route tables of the subsystems into one list and turns that list into the router
 * that main and the loopback tests serve. The tables come from argument-less functions, so they
 * are fixed; what depends on the state or the web root is added in build_router. There the publish
 * page, the game-system folders and the fallback follow the tables. The router is built once and
 * then shared as const, so later changes to the folder settings do not reach it.
 */
#include "server/startup/routes.hpp"

#include <string>

#include "server/accounts/auth_api.hpp"
#include "server/adventures/adventure_routes.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/assets/system_art.hpp"
#include "server/assets/token_image.hpp"
#include "server/assets/token_routes.hpp"
#include "server/catalogue/content_api.hpp"
#include "server/catalogue/worlds.hpp"
#include "server/custom_systems/custom_systems.hpp"
#include "server/ddpacks/ddpack_routes.hpp"
#include "server/effects/effect_routes.hpp"
#include "server/generators/gen_admin.hpp"
#include "server/generators/gen_requests.hpp"
#include "server/import/compendium_import.hpp"
#include "server/import/import_api.hpp"
#include "server/live/ws_endpoint.hpp"
#include "server/mcp/access_keys.hpp"
#include "server/mcp/mcp_endpoint.hpp"
#include "server/http/static_files.hpp"
#include "server/packs/packs_api.hpp"
#include "server/publish/publish_page.hpp"
#include "server/publish/publish_routes.hpp"
#include "server/sources/source_routes.hpp"
#include "server/startup/server_settings.hpp"
#include "server/state/app_state.hpp"
#include "server/state/autosave.hpp"

namespace kestu::server {

namespace {

// Every subsystem's route table (see accounts/gated_route.hpp).
constexpr std::span<const GatedRoute> (*route_sources[])() = {
    access_key_routes,
    account_routes,
    adventure_routes,
    asset_routes,
    catalogue_routes,
    compendium_import_routes,
    content_routes,
    custom_system_routes,
    ddpack_routes,
    effect_routes,
    generation_routes,
    generator_admin_routes,
    mcp_routes,
    import_routes,
    pack_routes,
    publish_routes,
    server_settings_routes,
    session_routes,
    source_routes,
    system_art_routes,
    token_image_routes,
    token_library_routes,
};

// The state is held by the answer's own frame for as long as it runs.
boost::asio::awaitable<http::Reply> publish_page_answer(std::shared_ptr<AppState> state, http::Request& request,
                                                        std::optional<std::filesystem::path> page) {
  // Awaiting here, rather than handing back the inner awaitable, keeps this frame and its `state`
  // alive while the callee uses the plain reference.
  co_return co_await serve_publish_page(*state, request, std::move(page));
}

}  // namespace

// Order follows `route_sources`, table by table; a new subsystem's routes are served only once its
// function is listed there.
std::vector<GatedRoute> built_routes() {
  std::vector<GatedRoute> routes;
  for (auto source : route_sources) std::ranges::copy(source(), std::back_inserter(routes));
  return routes;
}

http::Router build_router(const std::shared_ptr<AppState>& state, const std::optional<std::filesystem::path>& web_root,
                          const std::optional<boost::asio::any_io_executor>& runtime) {
  if (runtime) start_autosave_task(*runtime, state);

  http::Router top;
  add_routes(top, built_routes());
  std::optional<std::filesystem::path> publish_page;
  if (web_root) publish_page = *web_root / "publish.html";
  // Registered even without a web root; the handler then receives an empty page path.
  http::add_route(top, publish_page_route, "GET",
                  [publish_page](std::shared_ptr<AppState> state, http::Request& request) {
                    // The lambda is no coroutine itself: the path is copied into the answer's
                    // frame, so nothing there points back to the capture.
                    return publish_page_answer(std::move(state), request, publish_page);
                  });

  // Installed root first, then built root; with only one set, the list has one entry.
  std::vector<std::filesystem::path> system_folders;
  if (state->systems.installed_root) system_folders.push_back(*state->systems.installed_root);
  if (state->systems.built_root) system_folders.push_back(*state->systems.built_root);
  if (!system_folders.empty())
    http::mount(top, "/systems", http::folder_service(http::FolderServiceOptions{std::move(system_folders), false, {}}));

  if (web_root) top.fallback = http::web_client_service(*web_root);
  return top;
}

}  // namespace kestu::server
