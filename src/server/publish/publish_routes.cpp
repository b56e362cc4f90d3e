/*
 * Lists the publishing endpoints with the gate each caller must pass, and hands the table out as a
 * span over static storage.
 */
#include "server/publish/publish_routes.hpp"

#include "server/publish/links.hpp"
#include "server/publish/published_view.hpp"
#include "server/publish/site_views.hpp"
#include "server/publish/wiki_zip.hpp"

namespace kestu::server {

namespace {

// The published view has no gate because its token is the credential; the others are for the GM.
// The zip route sets its own body limit and checks rights before input.
constexpr GatedRoute publish_route_table[] = {
    route<list_publish_links>("GET", "/api/publish", Gate::gm),
    route<create_publish_link>("POST", "/api/publish", Gate::gm),
    route<delete_publish_link>("DELETE", "/api/publish/{token}", Gate::gm),
    route<rotate_publish_link>("POST", "/api/publish/{token}/rotate", Gate::gm),
    route<published_view>("GET", "/api/published/{token}", Gate::none),
    route<site_view>("GET", "/api/site/view", Gate::gm),
    route<site_book>("GET", "/api/site/book", Gate::gm),
    route<site_zip>("POST", "/api/site/zip", Gate::gm, Rights::before_input, http::BodyLimit::of(site_zip_body_limit)),
};

}  // namespace

std::span<const GatedRoute> publish_routes() { return publish_route_table; }

}  // namespace kestu::server
