#pragma once
// Content packs over HTTP: the listing of everything installable, install and removal of
// pack zips, and the files of theme packs.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/gated_route.hpp"
#include "server/content/content_info.hpp"
#include "server/content/registry.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {

struct AppState;

// A pack zip may be this large (the install route's body limit).
inline constexpr std::uint64_t content_pack_body_limit = 256ull * 1024 * 1024;

// Game systems (listing order), content packs (by title), compendium packs (database order),
// each with the problems of its dependencies measured against every listed entry.
boost::asio::awaitable<ApiResult<std::vector<ContentInfo>>> list_content_packs(AppState& state);

// The content pack with that id when it is registered and its listing entry has no problems.
boost::asio::awaitable<ApiResult<ContentPackHandle>> find_usable_pack(AppState& state, std::string_view id);

std::span<const GatedRoute> content_routes();

}  // namespace kestu::server
