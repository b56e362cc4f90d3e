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

#include "assets/meta.hpp"
#include "assets/store.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/core/principal.hpp"

namespace kestu::server {

std::span<const GatedRoute> asset_routes();

// The upload route's body limit: the store's largest asset (an asset of exactly this size
// is accepted).
inline constexpr std::uint64_t asset_upload_body_limit = 512ull * 1024 * 1024;

// Stores the bytes under `name` on the blocking pool, charged to `payer`, and gives the stored
// asset's record. The references must outlive the wait (the caller's own locals).
boost::asio::awaitable<ApiResult<assets::AssetMeta>> store_on_pool(const Principal& payer,
                                                                    const assets::AssetStore& store,
                                                                    const std::string& bytes, const std::string& name);

// How a served file may be cached. Stored assets never change under their URL and are kept
// for a year; files whose bytes can change under the same URL (a reinstalled pack) carry an
// ETag from size and modification time and are checked again on every use: 304 when the
// request's If-None-Match holds the current tag.
struct FileCaching {
  bool revalidate = false;
  std::optional<std::string> if_none_match;  // the request's header, when revalidating
};

// Answers for files on disk, streamed by the HTTP layer.
// `file_response` answers the whole file; `serve_file_range` also honours one byte range.
// `path` lies below `folder`, the folder served; a file that is missing, a folder, or reached
// through a link that leads out of `folder` is 404 "no such asset".
// The request's Range text, honoured only when it is printable ASCII (tabs allowed).
std::optional<std::string_view> range_text(const http::Request& request);

ApiResult<http::Response> file_response(const std::filesystem::path& folder, const std::filesystem::path& path,
                                        std::string_view content_type);
ApiResult<http::Response> serve_file_range(const std::filesystem::path& folder, const std::filesystem::path& path,
                                           std::string_view content_type,
                                           std::optional<std::string_view> range, const FileCaching& caching = {});

}  // namespace kestu::server
