#pragma once
// The entries a reader may see that link to a given entry, and how each links to it.

#include <string_view>

#include "server/world/live_world.hpp"
#include "server/world/server_msg.hpp"

namespace kestu::server {

// The `backlinks` answer for one reader; the session table sends it to the asking session
// (`send_backlinks`).
BacklinksOutMsg backlinks_for(const LiveWorld& world, const SessionUser& reader, std::string_view requested);

}  // namespace kestu::server
