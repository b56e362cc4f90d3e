#pragma once
// The effects routes: the library list with the import job, the clip list, starting an
// import, deleting a library, and the clip files.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/accounts/gated_route.hpp"
#include "server/effects/library.hpp"

namespace kestu::server {

std::span<const GatedRoute> effect_routes();

// The answer of GET /api/effects/clips: every clip of every library, in order, with its URL.
std::string write_effect_clips(const std::vector<Library>& libraries);

// "/effects/{id}/{file, each segment percent-encoded}".
std::string effect_file_url(std::string_view id, std::string_view file);

}  // namespace kestu::server
