/*
 * Takes uploads into the asset store, lists the stored records as JSON and answers requests for
 * stored bytes, thumbnails and tiles. The route table at the end ties each handler to its gate,
 * and disk work goes to the blocking pool, charged to the caller, while the handler's coroutine
 * waits. File answers carry an open descriptor with an offset and a length instead of the bytes.
 * answer_asset_path picks the file from the URL, then serve_file_range or file_response builds the
 * response; both go through regular_file, so they share one rule for what counts as missing.
 */
#include "server/assets/asset_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "assets/range.hpp"
#include "platform/open_inside.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/http/client_address.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/tokens/token_library.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

// The texts of these routes.
constexpr std::string_view no_such_asset = "no such asset";
constexpr std::string_view only_gm_uploads = "only the GM can upload";
constexpr std::string_view gm_only = "GM only";
// The age is 365 days of 86400 seconds. It suits a URL that contains the hash of its content,
// since other bytes would have another URL.
constexpr std::string_view stored_file_caching = "private, max-age=31536000, immutable";
// no-cache still lets the browser keep a copy, but it must ask again before each use; the ETag
// makes that question cheap.
constexpr std::string_view changing_file_caching = "private, no-cache";

// A regular file inside `folder`, open, with the length and modification time of that
// descriptor, which the answer is read from.
struct RegularFile {
  std::shared_ptr<const platform::OpenFile> opened;
  std::uint64_t length = 0;
  std::int64_t modified_ns = 0;
};

// Nothing when there is no regular file (missing, a folder, or a link that leads out of the
// folder).
std::optional<RegularFile> regular_file(const fs::path& folder, const fs::path& path) {
  auto found = platform::open_inside(folder, path);
  if (!found || !found->is_regular()) return std::nullopt;
  // Copied before found is moved from: the braces below evaluate left to right, so the size and
  // time are read after the move.
  const struct stat info = found->info;
  return RegularFile{std::make_shared<const platform::OpenFile>(std::move(*found)), static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Whether an If-None-Match value ("*" or a list of tags, weak ones included) names `tag`.
bool matches_tag(std::string_view header, std::string_view tag) {
  // The bound includes size() so that an empty header or a trailing comma yields one last empty
  // item, for which substr is still valid. Cutting at every comma is enough here because the tags
  // built in serve_file_range hold hex digits and a dash, with no comma.
  for (std::size_t start = 0; start <= header.size();) {
    auto comma = header.find(',', start);
    std::string_view item = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // If-None-Match uses weak comparison, so W/"ff-1000" matches "ff-1000".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<ApiResult<assets::AssetMeta>> store_on_pool(const Principal& payer,
                                                                    const assets::AssetStore& store,
                                                                    const std::string& bytes, const std::string& name) {
  // The job takes the arguments by reference (g++ 12 destroys init-captures of a lambda made
  // inside a coroutine twice); it ends before this frame does.
  co_return co_await on_blocking_pool(payer, [&]() -> ApiResult<assets::AssetMeta> {
    // A standard exception thrown by the store is turned into a 500 with its text, so the caller
    // handles it like any other ApiResult error.
    try {
      return TRY(assets::store_asset(store, bytes, name));
    } catch (const std::exception& error) {
      return std::unexpected(api_error(500, error.what()));
    }
  });
}

ApiResult<http::Response> file_response(const fs::path& folder, const fs::path& path, std::string_view content_type) {
  auto file = regular_file(folder, path);
  if (!file) return std::unexpected(api_error(404, no_such_asset));
  http::Response response;
  response.headers.set("content-type", std::string(content_type));
  response.headers.set("cache-control", std::string(stored_file_caching));
  // The body shares ownership of the descriptor, so the file stays open until the response has
  // been streamed, even if its path is removed meanwhile.
  response.file = http::FileBody{std::move(file->opened), 0, file->length, nullptr};
  return response;
}

// The order of the checks matters: a missing file is 404 first, then a matching tag gives 304, and
// the range is looked at last. A request with both headers and a current tag therefore gets 304
// and no partial content.
ApiResult<http::Response> serve_file_range(const fs::path& folder, const fs::path& path,
                                           std::string_view content_type, std::optional<std::string_view> range,
                                           const FileCaching& caching) {
  auto file = regular_file(folder, path);
  if (!file) return std::unexpected(api_error(404, no_such_asset));
  const std::uint64_t length = file->length;
  http::Response response;
  response.headers.set("content-type", std::string(content_type));
  response.headers.set("accept-ranges", "bytes");
  if (caching.revalidate) {
    // Size and time in hex: 255 bytes modified at 4096 ns give "ff-1000", quotes included. The
    // cast keeps a time before 1970 from printing with a minus sign.
    std::string tag = fmt::format("\"{:x}-{:x}\"", file->length, static_cast<std::uint64_t>(file->modified_ns));
    response.headers.set("cache-control", std::string(changing_file_caching));
    response.headers.set("etag", tag);
    if (caching.if_none_match && matches_tag(*caching.if_none_match, tag)) {
      response.status = 304;
      return response;
    }
  } else {
    response.headers.set("cache-control", std::string(stored_file_caching));
  }
  http::FileBody body{std::move(file->opened), 0, length, nullptr};
  if (range) {
    // Of the kinds parse_range can give, two are handled below. With any other the body keeps
    // offset 0 and the full length, and the answer is a plain 200.
    assets::ByteRange wanted = assets::parse_range(*range, length);
    if (wanted.kind == assets::ByteRange::Kind::unsatisfiable) {
      response.status = 416;
      // The length after the slash tells the client which ranges would have been possible.
      response.headers.set("content-range", fmt::format("bytes */{}", length));
      return response;
    }
    if (wanted.kind == assets::ByteRange::Kind::satisfiable) {
      response.status = 206;
      response.headers.set("content-range", fmt::format("bytes {}-{}/{}", wanted.first, wanted.last, length));
      body.offset = wanted.first;
      // Both ends are inclusive, so bytes 0-9 are 9 - 0 + 1 = 10 bytes.
      body.length = wanted.last - wanted.first + 1;
    }
  }
  response.file = std::move(body);
  return response;
}

// A Range value is honoured only when it is printable ASCII (tabs allowed).
std::optional<std::string_view> range_text(const http::Request& request) {
  auto value = request.headers.get("range");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    // One byte outside the range drops the whole header, and the request is then answered as if it
    // had asked for no range.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

namespace {

// ---------------------------------------------------------------------------------------
// POST /api/assets?name=...: the body is the file.

struct UploadQuery {
  std::string name;
};

}  // namespace

// Reads the query and leaves the body alone, so a missing or repeated name is refused before any
// of the upload is received. An explicit specialisation must stand in a namespace enclosing its
// template, which is why the unnamed namespace is closed around it.
template <>
struct RouteInput<UploadQuery> {
  static boost::asio::awaitable<std::expected<UploadQuery, http::Response>> read(http::Request& request) {
    auto name = http::query_text(request, "name");
    if (!name) co_return std::unexpected(std::move(name).error());
    co_return UploadQuery{std::move(*name)};
  }
};

namespace {

boost::asio::awaitable<http::Reply> upload_asset(AppState& state, http::Request& request, const GmOrAssistant&,
                                                  UploadQuery query) {
  // The body is read before the permit is taken, so a slow client does not hold up the other
  // uploads.
  auto body = co_await http::read_body(request);
  if (!body) co_return std::unexpected(std::move(body).error());

  // One upload at a time. The permit is held until the store has finished: the ingest on
  // the blocking pool runs to its end even when the client has gone away.
  AsyncMutex::Guard permit = co_await state.upload_permit.lock();
  const Principal payer = http::caller(request);
  // The job uses the body and the name by reference; both live in this coroutine's frame, which
  // waits for the result.
  auto stored = co_await store_on_pool(payer, state.assets, *body, query.name);
  // An empty guard replaces the held one, which gives the permit back now and not at the end of
  // the coroutine, after the token library has been written.
  permit = AsyncMutex::Guard{};
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // A 3D model is token art as soon as it is stored; pictures wait for the GM to choose them.
  if (stored->mime == assets::MediaType::gltf_binary) {
    auto added = co_await add_to_token_library(state.db, *stored, std::nullopt, std::nullopt);
    if (!added) co_return std::unexpected(std::move(added).error());
  }
  std::string out;
  assets::write_asset_info(*stored, out);
  co_return http::json_text_response(200, std::move(out));
}

// ---------------------------------------------------------------------------------------
// GET /api/assets: every readable record of the store, newest first.

std::vector<assets::AssetMeta> list_assets(const assets::AssetStore& store) {
  struct Listed {
    // Empty when the time could not be read; such a record is still listed, after the dated ones.
    std::optional<fs::file_time_type> modified;
    assets::AssetMeta meta;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  // If the folder cannot be opened, ec is set, the loop is skipped and the list is empty.
  fs::directory_iterator it{store.root / "meta", ec};
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code time_error;
    std::optional<fs::file_time_type> modified;
    if (auto time = it->last_write_time(time_error); !time_error) modified = time;
    auto text = assets::read_whole_file(it->path());
    if (!text || !*text) continue;  // a folder, unreadable or gone: left out
    auto meta = assets::read_meta_json(**text);
    if (!meta) continue;
    listed.push_back({modified, std::move(*meta)});
  }
  // Dated records come before undated ones, and the newer of two dated ones comes first. Two
  // undated records compare as equal, which keeps the ordering valid for the sort and leaves them
  // in the order they were read.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    return a.modified && *a.modified > *b.modified;
  });
  std::vector<assets::AssetMeta> out;
  out.reserve(listed.size());
  for (Listed& entry : listed) out.push_back(std::move(entry.meta));
  return out;
}

boost::asio::awaitable<http::Reply> list_assets_handler(AppState& state, http::Request& request, const GmOrAssistant&) {
  const Principal payer = http::caller(request);
  auto records = co_await on_blocking_pool(payer, [&] { return list_assets(state.assets); });
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    assets::write_asset_info(records[i], out);
  }
  out += ']';
  co_return http::json_text_response(200, std::move(out));
}

// ---------------------------------------------------------------------------------------
// GET /assets/{*path}: stored bytes, thumbnails and tiles.

// Decimal with an optional "+", leading zeros allowed, within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Requiring digits after the one optional sign rejects an empty text, "-1" and "++3".
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow: 4294967295 is accepted, 4294967296 is not.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Removes the suffix as often as it occurs, so "3_12.webp.webp" gives "3_12". Another extension
// stays and makes the later parsing fail.
std::string_view without_webp_suffixes(std::string_view text) {
  while (text.ends_with(".webp")) text.remove_suffix(5);
  return text;
}

// Chooses by the number of segments and the first one. Empty segments count: "thumbs//x" has three
// and "thumbs/x/" has three as well, so neither matches and both end as 404.
ApiResult<http::Response> answer_asset_path(const assets::AssetStore& store, std::string_view path,
                                            std::optional<std::string_view> range) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto not_found = [] { return std::unexpected(api_error(404, no_such_asset)); };

  if (segments.size() == 1) {
    // Everything from the first dot on is ignored, so "<hash>.tar.gz" and "<hash>" name the same
    // asset.
    std::string_view hash_text = segments[0].substr(0, segments[0].find('.'));
    auto hash = assets::parse_content_hash(hash_text);
    if (!hash) return not_found();
    // A record that cannot be read passes its own error on, while an asset without a record is
    // 404.
    auto meta = TRY(assets::load_asset_meta(store, *hash));
    if (!meta) return not_found();
    // The type comes from the record and not from the extension in the URL.
    return serve_file_range(store.root, store.object_path(*hash), assets::media_type_string(meta->mime), range);
  }
  if (segments.size() == 2 && segments[0] == "thumbs") {
    auto hash = assets::parse_content_hash(without_webp_suffixes(segments[1]));
    if (!hash) return not_found();
    return file_response(store.root, store.thumb_path(*hash), "image/webp");
  }
  if (segments.size() == 4 && segments[0] == "tiles") {
    auto hash = assets::parse_content_hash(segments[1]);
    auto level = read_u32(segments[2]);
    std::string_view name = without_webp_suffixes(segments[3]);
    auto underscore = name.find('_');
    if (!hash || !level || underscore == std::string_view::npos) return not_found();
    auto column = read_u32(name.substr(0, underscore));
    // The name was split at the first underscore, so "3_12_1" leaves "12_1" as the row, which
    // read_u32 rejects.
    auto row = read_u32(name.substr(underscore + 1));
    if (!column || !row) return not_found();
    return file_response(store.root, store.tile_path(*hash, *level, *column, *row), "image/webp");
  }
  return not_found();
}

boost::asio::awaitable<http::Reply> serve_asset(AppState& state, http::Request& request, const MemberContext&) {
  // The path and the range are copied into this frame because the job on the pool reads them by
  // reference while the coroutine waits.
  std::string path(http::capture(request, "path"));
  std::optional<std::string> range;
  if (auto text = range_text(request)) range.emplace(*text);
  const Principal payer = http::caller(request);
  auto answer = co_await on_blocking_pool(payer, [&] { return answer_asset_path(state.assets, path, range); });
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Set on every successful result of answer_asset_path, a 416 included, so the browser keeps to
  // the declared type.
  http::forbid_type_sniffing(*answer);
  co_return std::move(*answer);
}

// Each handler's context parameter goes with its gate: GmOrAssistant for the list and the upload,
// MemberContext for the files. The text beside a gate is the message of its refusal.
constexpr GatedRoute asset_route_table[] = {
    route<list_assets_handler>("GET", "/api/assets", {Gate::gm_or_assistant, gm_only}, Rights::before_input,
                               http::BodyLimit::of(asset_upload_body_limit)),
    // The role is known before the body, which the handler reads: a player's file is never received.
    route<upload_asset>("POST", "/api/assets", {Gate::gm_or_assistant, only_gm_uploads}, Rights::after_input,
                        http::BodyLimit::of(asset_upload_body_limit)),
    route<serve_asset>("GET", "/assets/{*path}", Gate::member),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const GatedRoute> asset_routes() { return asset_route_table; }

}  // namespace kestu::server
