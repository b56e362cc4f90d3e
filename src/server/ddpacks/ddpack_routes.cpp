/*
 * Answers the HTTP requests that install, list, search, serve, use and delete picture packs kept
 * in the data folder's ddpacks folder. Reads go through the cached pack list, which handlers hold
 * by shared pointer while they use it. A folder import and an upload first take the import claim
 * and hand it on to the job that does the work; the folder import then runs on its own thread,
 * while an upload is answered only when its install is done. Deleting is refused while a job runs.
 * Disk work goes to the blocking pool so that its waits stay off the runtime threads.
 */
#include "server/ddpacks/ddpack_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "html/tag_scanner.hpp"
#include "json/record.hpp"
#include "platform/closed_on_exit.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/user_path.hpp"
#include "server/ddpacks/packs.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

struct FolderImportRequest {
  std::string path;
};
// pack is a pack's id and file the picture's path inside that pack, the same two values a browse
// answer gives.
struct UsePictureRequest {
  std::string pack;
  std::string file;
};
// Comes from the query string, because the request body is the pack file itself.
struct UploadName {
  std::string name;
};
// An absent kind or pack does not narrow the search, and an empty q matches every picture. offset
// counts matches, not pages.
struct BrowseQuery {
  std::string q;
  std::optional<std::string> kind;
  std::optional<std::string> pack;
  std::uint64_t offset = 0;
};

}  // namespace kestu::server

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::FolderImportRequest, "ImportRequest", required("path", &T::path));
KESTU_JSON_RECORD(kestu::server::UsePictureRequest, "UseRequest", required("pack", &T::pack),
                  required("file", &T::file));
}  // namespace kestu::json

namespace kestu::server {

template <>
struct RouteInput<UploadName> {
  static boost::asio::awaitable<std::expected<UploadName, http::Response>> read(http::Request& request) {
    auto name = http::query_text(request, "name");
    if (!name) co_return std::unexpected(std::move(name).error());
    co_return UploadName{std::move(*name)};
  }
};

template <>
struct RouteInput<BrowseQuery> {
  // Each parameter is checked in turn and the first bad one decides the response. Absent ones fall
  // back to an empty q, no filter and offset 0.
  static boost::asio::awaitable<std::expected<BrowseQuery, http::Response>> read(http::Request& request) {
    BrowseQuery query;
    auto q = http::query_optional_text(request, "q");
    if (!q) co_return std::unexpected(std::move(q).error());
    auto kind = http::query_optional_text(request, "kind");
    if (!kind) co_return std::unexpected(std::move(kind).error());
    auto pack = http::query_optional_text(request, "pack");
    if (!pack) co_return std::unexpected(std::move(pack).error());
    auto offset = http::query_optional_u64(request, "offset");
    if (!offset) co_return std::unexpected(std::move(offset).error());
    query.q = q->value_or("");
    query.kind = std::move(*kind);
    query.pack = std::move(*pack);
    query.offset = offset->value_or(0);
    co_return query;
  }
};

namespace {

namespace fs = std::filesystem;

// The texts of these routes.
constexpr std::string_view gm_only = "GM only";
constexpr std::string_view not_found = "not found";
constexpr std::string_view no_such_pack = "no such pack";
constexpr std::string_view no_such_picture = "no such picture";
constexpr std::string_view import_is_running = "not while an import is running";
constexpr std::string_view choose_a_pack = "choose a .dungeondraft_pack file";
constexpr std::string_view pack_extension = ".dungeondraft_pack";
constexpr std::size_t browse_page_size = 120;
// Folders up to this many levels below the named one are read: root/a/b/c/x.dungeondraft_pack is
// found, the same file one folder deeper is not.
constexpr int max_folder_depth = 3;

// The installed packs. An empty cache is filled by reading every pack's index, under the
// cache's mutex: that runs on the blocking pool, never on a runtime thread.
boost::asio::awaitable<ApiResult<std::shared_ptr<const PackList>>> load_pack_list(AppState& state) {
  // The lambda object lives until the end of this full expression, so its reference captures stay
  // valid while the coroutine it made is awaited. The shared pointer lets a handler keep its list
  // even if the cache is emptied meanwhile.
  co_return co_await run_blocking([&]() -> boost::asio::awaitable<std::shared_ptr<const PackList>> {
    co_return cached_ddpacks(ddpacks_state(state), state.data);
  }());
}

// ---------------------------------------------------------------------------------------
// Finding pack files for a folder import.

bool has_pack_extension(std::string_view name) {
  // A name that begins with its only dot counts as having no extension, so a file called just
  // .dungeondraft_pack is passed over.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return html::equals_ignoring_ascii_case(name.substr(dot), pack_extension);
}

// Appends the pack files below folder to found, taking each folder's entries in sorted order, so
// that an import meets them in the same order each time. A folder that cannot be opened adds
// nothing and does not fail the search.
void find_ddpack_files(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it{folder, error};
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(it->path());
  std::ranges::sort(entries);
  for (const fs::path& entry : entries) {
    std::error_code status_error;
    // status follows symbolic links, so a linked folder is searched too, and the depth limit also
    // ends a loop of links.
    auto status = fs::status(entry, status_error);
    if (!status_error && depth != max_folder_depth && fs::is_directory(status)) {
      find_ddpack_files(entry, depth + 1, found);
      continue;
    }
    if (has_pack_extension(entry.filename().native())) found.push_back(entry);
  }
}

std::vector<fs::path> collect_ddpack_files(const fs::path& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  // A path that names a file is taken as it is, whatever its extension; only the folder search
  // goes by extension.
  if (!error && fs::exists(status) && !fs::is_directory(status)) return {path};
  std::vector<fs::path> found;
  find_ddpack_files(path, 0, found);
  return found;
}

boost::asio::awaitable<http::Reply> import_ddpacks_from_folder(AppState& state, http::Request&, const Admin&,
                                                                FolderImportRequest body) {
  const std::string& typed = body.path;
  // Searching comes before claiming, so a wrong path answers 400 without ever holding the import
  // claim.
  auto files = co_await on_blocking_pool([&]() -> ApiResult<std::vector<fs::path>> {
    const fs::path resolved = resolve_user_path(typed);
    std::error_code error;
    (void)fs::status(resolved, error);
    // The system call reads a path only up to a zero byte, so without this check a shorter path
    // could be judged in place of the typed one.
    if (error || body.path.find('\0') != std::string::npos)
      return std::unexpected(api_error(400, fmt::format("{} is not a folder or file on the server", typed)));
    auto found = collect_ddpack_files(resolved);
    if (found.empty()) return std::unexpected(api_error(400, fmt::format("no .dungeondraft_pack files in {}", typed)));
    return found;
  });
  if (!files) co_return std::unexpected(std::move(files).error());
  if (auto claimed = claim_ddpack_import(ddpacks_state(state)); !claimed) co_return std::unexpected(claimed.error());
  ImportClaim claim(ddpacks_state(state));
  // The thread gets its own reference to the state, and the claim by move, so both outlast this
  // handler, which answers 202 while the import goes on.
  auto started = start_ddpack_import_thread(state.shared_from_this(), std::move(*files), std::move(claim));
  if (!started) co_return std::unexpected(started.error());
  co_return http::empty_response(202);
}

// ---------------------------------------------------------------------------------------
// Uploading one pack file.

// The last component of a name read as a Windows path; nothing when there is none or it is "..".
std::optional<std::string> upload_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A drive prefix goes first: C:Trees.dungeondraft_pack has no separator, and its file name is
  // what follows the colon.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  std::string_view last;
  // Empty parts and single dots are skipped, so packs/Trees.dungeondraft_pack/ still gives
  // Trees.dungeondraft_pack. A part of .. does count, and is refused below when it is the last
  // one.
  for (std::size_t start = 0; start <= name.size();) {
    auto at = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!part.empty() && part != ".") last = part;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// from must not be empty. The search goes on after the inserted text, so a replacement that
// contains from is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Received pieces are gathered up to this size and written in one call on the blocking pool.
constexpr std::size_t upload_write_size = 1024 * 1024;

// Streams the request body into `file` (in a folder made when missing) as it arrives, so the
// pack is never held in memory. A body that breaks off is refused; a folder or file the disk
// fails is a storage failure, with the file in its cause.
boost::asio::awaitable<ApiResult<void>> receive_upload(http::Request& request, const fs::path& file) {
  auto disk_failure = [&](std::error_code error) { return with_context(io_error(error), "writing " + file.string()); };
  // errno belongs to the thread, so this must run on the pool thread directly after the failed
  // call.
  auto last_os_error = [] { return std::error_code(errno, std::system_category()); };
  platform::ClosedOnExit out;
  auto opened = co_await on_blocking_pool([&]() -> ApiResult<void> {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(disk_failure(error));
    out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) return std::unexpected(disk_failure(last_os_error()));
    return {};
  });
  CO_TRY(std::move(opened));
  std::string gathered;
  gathered.reserve(upload_write_size);
  auto write_gathered = [&]() -> boost::asio::awaitable<ApiResult<void>> {
    auto written = co_await on_blocking_pool([&] { return platform::write_all(out.fd, gathered); });
    gathered.clear();
    if (!written) co_return std::unexpected(disk_failure(written.error()));
    co_return ApiResult<void>{};
  };
  for (;;) {
    auto piece = co_await http::read_body_chunk(request);
    if (!piece) co_return std::unexpected(api_error(400, piece.error().reason));
    if (!*piece) break;
    gathered.append(**piece);
    // The buffer passes the limit by less than one piece: 1,000,000 bytes and a piece of 100,000
    // make 1,100,000, which is over 1,048,576 and is written whole.
    if (gathered.size() < upload_write_size) continue;
    auto written = co_await write_gathered();
    CO_TRY(std::move(written));
  }
  // Writes what is left below the limit; for an empty body the file stays empty.
  auto written = co_await write_gathered();
  CO_TRY(std::move(written));
  // A write failure that only surfaces when the file is closed is seen here.
  co_return co_await on_blocking_pool([&]() -> ApiResult<void> {
    // The descriptor is taken out of its owner before the close, so that it is not closed a second
    // time, when its number may already belong to another file.
    int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return std::unexpected(disk_failure(last_os_error()));
    return {};
  });
}

boost::asio::awaitable<http::Reply> upload_ddpack(AppState& state, http::Request& request, const Admin&,
                                                  UploadName query) {
  auto file_name = upload_file_name(query.name);
  if (!file_name || !html::ascii_lowercase(*file_name).ends_with(pack_extension))
    co_return std::unexpected(api_error(400, choose_a_pack));
  if (auto claimed = claim_ddpack_import(ddpacks_state(state)); !claimed) co_return std::unexpected(claimed.error());
  // From here on every way out removes the temporary file and then gives the claim back.
  ImportClaim claim(ddpacks_state(state));
  // The process id keeps the files of two server processes apart: process 4242 stores
  // Trees.dungeondraft_pack as 4242-Trees.dungeondraft_pack. Only the last component of the sent
  // name goes in, so the file lands directly in .uploads.
  const std::string temporary_name = fmt::format("{}-{}", ::getpid(), *file_name);
  claim.temporary_file = state.data / "ddpacks" / ".uploads" / temporary_name;

  if (auto received = co_await receive_upload(request, claim.temporary_file); !received) {
    // Set before co_return drops the claim, which is the last chance to hand it the reason.
    claim.failure = fmt::format("{}: the upload failed ({})", *file_name, received.error().message);
    co_return std::unexpected(answered_with_status(with_text_prefix(std::move(received).error(), "the upload failed: "), 400));
  }

  std::shared_ptr<AppState> keep = state.shared_from_this();
  auto ran = co_await run_blocking([&]() -> boost::asio::awaitable<DdImportState> {
    // The job takes the claim over: the file goes and the state is read before the job is
    // idle, so a next upload of the same name can neither lose its file nor lend its state.
    ImportClaim job = std::move(claim);
    install_ddpack_files(keep->data, {job.temporary_file}, ddpacks_state(*keep));
    co_return job.finish();
  }());
  if (!ran) co_return std::unexpected(std::move(ran).error());

  const DdImportState& job = *ran;
  // An install message can name the temporary file, so the uploader's own name is put back:
  // 4242-Trees.dungeondraft_pack becomes Trees.dungeondraft_pack. Only the first error is
  // answered.
  if (!job.errors.empty())
    co_return std::unexpected(api_error(422, replace_all(job.errors.front(), temporary_name, *file_name)));
  json::Value answer = json::Value::object();
  answer["import"] = write_ddpack_state(job);
  co_return http::json_response(200, answer);
}

// ---------------------------------------------------------------------------------------
// The pack list and picture search.

// The members every answer naming a pack starts with.
json::Value pack_heading(const Pack& pack) {
  json::Value heading = json::Value::object();
  heading["id"] = pack.id;
  heading["name"] = pack.name;
  heading["author"] = pack.author;
  heading["version"] = pack.version;
  return heading;
}

boost::asio::awaitable<http::Reply> list_ddpacks(AppState& state, http::Request&, const Admin&) {
  auto packs = co_await load_pack_list(state);
  if (!packs) co_return std::unexpected(std::move(packs).error());
  json::Value list = json::Value::array();
  for (const Pack& pack : **packs) {
    json::Value summary = pack_heading(pack);
    summary["source"] = pack.source;
    summary["bytes"] = pack.bytes;
    summary["skipped"] = pack.skipped;
    summary["assets"] = static_cast<std::uint64_t>(pack.assets.size());
    list.push_back(std::move(summary));
  }
  DdImportState job = copy_ddpack_state(ddpacks_state(state));
  json::Value answer = json::Value::object();
  answer["packs"] = std::move(list);
  answer["import"] = write_ddpack_state(job);
  co_return http::json_response(200, answer);
}

// Splits on Unicode white space and lowers each word: "Oak  TREE" gives oak and tree. White space
// alone gives no words, which matches everything.
std::vector<std::string> search_words(std::string_view q) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < q.size();) {
    std::size_t start = at;
    char32_t c = shared::next_scalar(q, at);
    if (shared::is_white_space(c)) {
      if (!word.empty()) words.push_back(shared::to_lower(std::exchange(word, {})));
      continue;
    }
    word.append(q.substr(start, at - start));
  }
  if (!word.empty()) words.push_back(shared::to_lower(word));
  return words;
}

// kind must be equal; each word must occur somewhere in the name, folder, tags or pack name, in
// any order and also inside a word, so "ak" finds Oak.
bool picture_matches(const Pack& pack, const PackAsset& picture, const std::optional<std::string>& kind,
                     const std::vector<std::string>& words) {
  if (kind && picture.kind != *kind) return false;
  if (words.empty()) return true;
  // The spaces between the parts keep a word from matching across two of them, since search words
  // hold no white space.
  std::string text = picture.name + ' ' + picture.folder + ' ';
  for (std::size_t i = 0; i < picture.tags.size(); ++i) {
    if (i > 0) text += ' ';
    text += picture.tags[i];
  }
  text += ' ';
  text += pack.name;
  std::string lower = shared::to_lower(text);
  return std::ranges::all_of(words, [&](const std::string& word) { return lower.find(word) != std::string::npos; });
}

// The results point into packs, which the caller must keep alive as long as it uses them. They
// follow pack order and then picture order, so an offset means the same place while the list is
// unchanged.
std::vector<PackPicture> search_pack_pictures(const PackList& packs, std::string_view q,
                                              const std::optional<std::string>& kind,
                                              const std::optional<std::string>& pack_id) {
  std::vector<std::string> words = search_words(q);
  std::vector<PackPicture> matches;
  for (const Pack& pack : packs) {
    if (pack_id && pack.id != *pack_id) continue;
    for (const PackAsset& picture : pack.assets)
      if (picture_matches(pack, picture, kind, words)) matches.push_back({&pack, &picture});
  }
  return matches;
}

boost::asio::awaitable<http::Reply> browse_ddpacks(AppState& state, http::Request&, const GmOrAssistant&,
                                                   BrowseQuery query) {
  auto packs = co_await load_pack_list(state);
  if (!packs) co_return std::unexpected(std::move(packs).error());
  const PackList& list = **packs;
  auto matches = search_pack_pictures(list, query.q, query.kind, query.pack);
  json::Value page = json::Value::array();
  // An offset at or past the end gives an empty page and not an error: with 130 matches, offset
  // 120 gives the last 10 and offset 130 none.
  for (std::uint64_t i = query.offset; i < matches.size() && i < query.offset + browse_page_size; ++i) {
    const auto& [pack, picture] = matches[i];
    json::Value item = json::Value::object();
    item["pack"] = pack->id;
    item["file"] = picture->file;
    item["name"] = picture->name;
    item["kind"] = picture->kind;
    item["folder"] = picture->folder;
    item["tags"] = picture->tags;
    item["url"] = ddpack_file_url(pack->id, picture->file);
    item["thumb"] = ddpack_file_url(pack->id, picture->thumb ? *picture->thumb : picture->file);
    page.push_back(std::move(item));
  }
  // Kinds and packs are collected from the whole list and not from the matches, so the choices
  // offered do not shrink when a filter is applied. The set gives each kind once, sorted.
  std::set<std::string> kinds;
  json::Value pack_items = json::Value::array();
  for (const Pack& pack : list) {
    for (const PackAsset& picture : pack.assets) kinds.insert(picture.kind);
    pack_items.push_back(pack_heading(pack));
  }
  json::Value answer = json::Value::object();
  answer["packs"] = std::move(pack_items);
  answer["kinds"] = json::Value(std::vector<std::string>(kinds.begin(), kinds.end()));
  // Counts all matches, not the page, so a client can tell whether more follow.
  answer["total"] = static_cast<std::uint64_t>(matches.size());
  answer["offset"] = query.offset;
  answer["assets"] = std::move(page);
  co_return http::json_response(200, answer);
}

// ---------------------------------------------------------------------------------------
// The pack files.

std::string_view picture_content_type(std::string_view path) {
  std::string lower = html::ascii_lowercase(path);
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".png")) return "image/png";
  return "image/jpeg";
}

boost::asio::awaitable<http::Reply> serve_ddpack_file(AppState& state, http::Request& request,
                                                      const GmOrAssistant&) {
  std::string id(http::capture(request, "pack"));
  std::string path(http::capture(request, "path"));
  // Both are checked before they are joined into a disk path below, and the pack list must also
  // know the picture for it to be served.
  if (!is_pack_id(id) || !is_servable_path(path)) co_return std::unexpected(api_error(404, not_found));
  auto packs = co_await load_pack_list(state);
  if (!packs) co_return std::unexpected(std::move(packs).error());
  auto found = find_pack_picture(**packs, id, path);
  if (!found) co_return std::unexpected(api_error(404, not_found));
  FileCaching caching{.revalidate = true, .if_none_match = {}};
  if (auto tag = request.headers.get("if-none-match")) caching.if_none_match.emplace(*tag);
  // The Range header is not honoured: pack files are answered whole.
  const fs::path pack_folder = state.data / "ddpacks" / id;
  auto answer = co_await on_blocking_pool([&] {
    return serve_file_range(pack_folder, pack_folder / path, picture_content_type(path), std::nullopt, caching);
  });
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::move(*answer);
}

// ---------------------------------------------------------------------------------------
// Using a picture.

std::string stored_picture_name(const Pack& pack, const PackAsset& picture) {
  // Oak in the pack Trees with the file objects/oak.webp becomes "Oak (Trees).webp"; a file
  // without a dot is given the extension png.
  auto dot = picture.file.rfind('.');
  std::string extension = dot == std::string::npos ? "png" : picture.file.substr(dot + 1);
  std::string name = fmt::format("{} ({}).{}", picture.name, pack.name, extension);
  std::ranges::replace(name, '/', ' ');
  std::ranges::replace(name, '\\', ' ');
  return name;
}

boost::asio::awaitable<http::Reply> use_ddpack_asset(AppState& state, http::Request&, const GmOrAssistant&,
                                                     UsePictureRequest body) {
  auto packs = co_await load_pack_list(state);
  if (!packs) co_return std::unexpected(std::move(packs).error());
  auto found = find_pack_picture(**packs, body.pack, body.file);
  // Finding a picture is not enough: its own file must equal the requested one, so a match by
  // another of its paths is refused.
  if (!found || found->picture->file != body.file) co_return std::unexpected(api_error(404, no_such_picture));
  const fs::path source = state.data / "ddpacks" / found->pack->id / found->picture->file;
  const std::string name = stored_picture_name(*found->pack, *found->picture);

  // Held over both reading and storing, so holders of this permit load whole pictures into memory
  // one at a time.
  AsyncMutex::Guard permit = co_await state.upload_permit.lock();
  const assets::AssetStore& store = state.assets;
  auto stored = co_await run_blocking([&]() -> boost::asio::awaitable<ApiResult<assets::AssetMeta>> {
    // The size is compared with the store's limit before a byte is read.
    std::error_code error;
    // If the size cannot be read, the check is passed over and the read that follows reports the
    // failure.
    auto size = fs::file_size(source, error);
    if (!error && size > store.max_bytes)
      co_return pass_error(assets::AssetError(assets::asset_error::TooLarge{size, store.max_bytes}));
    auto bytes = CO_TRY(assets::read_whole_file(source));
    if (!bytes) co_return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    auto meta = CO_TRY(assets::store_asset(store, *bytes, name));
    co_return meta;
  }());
  permit = AsyncMutex::Guard{};
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::unexpected(std::move(*stored).error());
  std::string out;
  assets::write_asset_info(**stored, out);
  co_return http::json_text_response(200, std::move(out));
}

// ---------------------------------------------------------------------------------------
// Deleting a pack.

boost::asio::awaitable<http::Reply> delete_ddpack(AppState& state, http::Request& request, const Admin&) {
  std::string id(http::capture(request, "id"));
  if (!is_pack_id(id)) co_return std::unexpected(api_error(404, no_such_pack));
  {
    // The check and the mark are made under one lock, so code using the same mutex cannot start a
    // job between them. The lock ends before the co_await, since a std::mutex must be unlocked by
    // the thread that locked it and the coroutine may resume on another.
    std::lock_guard lock(ddpacks_state(state).job_mutex);
    if (ddpacks_state(state).job.running) co_return std::unexpected(api_error(409, import_is_running));
    ddpacks_state(state).job.deleting = true;
  }
  const fs::path folder = state.data / "ddpacks" / id;
  auto removed = co_await on_blocking_pool([&]() -> ApiResult<void> {
    std::error_code error;
    // The index file is what makes a folder a pack here; without it nothing is removed.
    if (!fs::is_regular_file(folder / "index.json", error)) return std::unexpected(api_error(404, no_such_pack));
    fs::remove_all(folder, error);
    if (error) return std::unexpected(io_error(error));
    return {};
  });
  {
    // Cleared before the result is looked at, so a failed delete does not leave the mark set.
    std::lock_guard lock(ddpacks_state(state).job_mutex);
    ddpacks_state(state).job.deleting = false;
  }
  if (!removed) co_return std::unexpected(std::move(removed).error());
  // Reached only after a successful removal; the next request that needs the list reads the packs
  // again.
  forget_ddpack_cache(ddpacks_state(state));
  co_return http::empty_response(204);
}

// The upload alone takes its body streamed and without a size limit, which lets receive_upload
// write a large pack to disk piece by piece.
constexpr GatedRoute ddpack_route_table[] = {
    route<list_ddpacks>("GET", "/api/ddpacks", Gate::admin),
    route<import_ddpacks_from_folder>("POST", "/api/ddpacks/import", Gate::admin, Rights::after_input),
    route<upload_ddpack>("POST", "/api/ddpacks/upload", Gate::admin, Rights::after_input, http::BodyLimit::none(),
                         http::BodyDelivery::streamed),
    route<browse_ddpacks>("GET", "/api/ddpacks/browse", {Gate::gm_or_assistant, gm_only}, Rights::after_input),
    route<use_ddpack_asset>("POST", "/api/ddpacks/use", {Gate::gm_or_assistant, gm_only}, Rights::after_input),
    route<delete_ddpack>("DELETE", "/api/ddpacks/{id}", Gate::admin),
    route<serve_ddpack_file>("GET", "/ddpacks/{pack}/{*path}", {Gate::gm_or_assistant, gm_only}),
};

}  // namespace

std::span<const GatedRoute> ddpack_routes() { return ddpack_route_table; }

}  // namespace kestu::server
