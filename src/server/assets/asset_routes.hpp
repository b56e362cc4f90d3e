#pragma once
// The asset routes: uploads into the store, the GM's asset list and the file answers of
// stored bytes, thumbnails and tiles.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assets/store.hpp"
#include "server/accounts/gated_route.hpp"

namespace kestu::server {

std::span<const GatedRoute> asset_routes();

// The upload route's body limit: the store's largest asset (an asset of exactly this size
// is accepted).
inline constexpr std::uint64_t asset_upload_body_limit = 512ull * 1024 * 1024;

// The answer to a failure of the asset store, with the status its kind calls for.
ApiError asset_error_response(const assets::AssetError& error);

// Answers for files on disk with long-lived private caching, streamed by the HTTP layer.
// `file_response` answers the whole file; `serve_file_range` also honours one byte range.
// A file that cannot be opened (missing, a folder) is 404 "no such asset".
ApiResult<http::Response> file_response(const std::filesystem::path& path, std::string_view content_type);
ApiResult<http::Response> serve_file_range(const std::filesystem::path& path, std::string_view content_type,
                                           std::optional<std::string_view> range);

}  // namespace kestu::server
