#pragma once
// The Dungeondraft pack routes: installing from a folder or an upload, the pack list, picture
// search, the pack files and using a picture, and deleting a pack.

#include <span>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

std::span<const GatedRoute> ddpack_routes();

}  // namespace kestu::server
