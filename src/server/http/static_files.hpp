#pragma once
// Folder services for static files: the web client and the /systems folder.
//
// Only GET and HEAD are served (anything else: 405, allow "GET,HEAD"). The rest of the
// request path is percent-decoded and resolved inside the folder; a path that tries to leave
// it (a ".." segment, or a link whose target lies outside the folder) counts as a missing
// file, while links that stay inside are followed. A file is answered from the descriptor that
// was opened beneath the folder, never opened again by its path. A folder path ending in '/' serves the
// folder's index.html; folders are never listed, and a folder named without its slash is
// redirected (307) to the same path with the slash. Content types come from the file
// extension. Byte ranges (one range), 304/412 by modification time, last-modified and
// accept-ranges are answered. Every answer carries cache-control "no-cache", and every answer
// of a file with a gzip twin "vary: accept-encoding". Small files are held in memory once read
// (a total cap bounds it), and a held copy answers only while one stat per request shows the
// file unchanged on the disk; they are read on the blocking pool, never on a runtime thread
// nor under the service's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/handler.hpp"
#include "server/http/router.hpp"

namespace kestu::server::http {

struct FolderServiceOptions {
  // Looked up in order: a file missing in the first folder is looked up in the next.
  std::vector<std::filesystem::path> folders;
  // Prefer "<file>.gz" when the request's accept-encoding admits gzip.
  bool gzip_twins = false;
  // Answers a missing file; absent: 404 with an empty body.
  std::optional<Service> fallback;
};

Service folder_service(FolderServiceOptions options);

// The web-client fallback: the web root's files with gzip twins, and its index.html (200,
// uncompressed, held in memory like the other small files) for every path that names nothing
// there.
Service web_client_service(std::filesystem::path web_root);

// `file` of `folder` as a response from the disk (status 200, or 206/304/412/416 as the
// request's range and conditional headers ask), with content type and last-modified, as the
// folder services answer a file they do not hold. The file is opened beneath the folder and
// answered from that descriptor. A file that is missing or leads out of the folder fails with
// no_such_file_or_directory; the caller decides (404, 500) on any failure.
std::expected<Response, std::error_code> file_response(const Request& request, const std::filesystem::path& folder,
                                                       const std::filesystem::path& file, std::string content_type);

// The content type for a file name by its extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view file_name);

// HTTP dates (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace kestu::server::http
