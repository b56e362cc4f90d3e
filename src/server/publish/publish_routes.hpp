#pragma once
// The publishing routes: links, the published view and page, site previews, the wiki zip.

#include <span>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

// Every publishing route but the reader page (publish_page.hpp), which the router adds with
// the web client's folder.
std::span<const GatedRoute> publish_routes();

}  // namespace kestu::server
