#pragma once
// The wiki zip: pages the browser client has made and the stored assets they use, packed
// under one top folder and answered as the download "wiki.zip".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assets/store.hpp"
#include "server/accounts/gated_route.hpp"

namespace kestu::server {

inline constexpr std::uint64_t site_zip_body_limit = 64ull * 1024 * 1024;

struct ZipRequest {
  std::string name;                          // the top folder is made from it
  std::map<std::string, std::string> files;  // page path -> page text, in byte order of the paths
  std::vector<std::string> assets;           // "asset:<hash>.<ext>", in the order given
};

struct WikiAsset {
  assets::ContentHash hash;
  std::string extension;  // as written
};

struct ZipAsset {
  std::filesystem::path object;  // the stored bytes
  std::string entry;             // "assets/<lower-case hash>.<ext>"
};

// The name's first 60 ASCII letters, digits, "-" and "_"; "wiki" when none is left.
std::string wiki_top_folder(std::string_view name);
// 1–200 bytes of letters, digits, "-", ".", "/", "_"; no empty, "." or ".." segment; not
// beginning with "/" or "assets/".
bool is_page_path(std::string_view path);
// "asset:" + 64 hexadecimal digits (either case) + "." + 1–8 ASCII letters or digits.
std::optional<WikiAsset> parse_wiki_asset(std::string_view reference);

// Writes the archive into `target`: the pages (Deflate level 6) in path order, then each
// asset stored as it is, every entry dated 1980-01-01 00:00. An asset whose file cannot be
// opened is left out; an entry name already written is skipped. Blocking; asset bytes are
// read from disk as they are packed. Fails with the zip writer's text, answered 500: a storage
// failure when the archive can't be written.
ApiResult<void> write_site_zip(const std::filesystem::path& target, std::string_view top_folder,
                               const std::map<std::string, std::string>& pages, const std::vector<ZipAsset>& assets);

// POST /api/site/zip
boost::asio::awaitable<http::Reply> site_zip(AppState& state, http::Request& request, const Gm& gm,
                                             ZipRequest wanted);

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::ZipRequest> {
  using T = kestu::server::ZipRequest;
  static constexpr std::string_view name = "ZipRequest";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::required("files", &T::files),
                                                 json::required("assets", &T::assets));
};
