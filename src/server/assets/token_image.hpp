#pragma once
// POST /api/assets/token?actor=...: a member gives an actor they own a token picture.

#include <span>

#include "server/accounts/gated_route.hpp"

namespace kestu::server {

std::span<const GatedRoute> token_image_routes();

}  // namespace kestu::server
