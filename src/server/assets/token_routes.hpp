#pragma once
// The token art library's routes: the listing for every member, and the GM's folders,
// additions, renames, moves and removals.

#include <span>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

std::span<const GatedRoute> token_library_routes();

}  // namespace kestu::server
