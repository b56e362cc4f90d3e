#include "server/http/static_files.hpp"

#include "server/http/client_address.hpp"
#include "server/http/header_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/open_inside.hpp"
#include "server/core/blocking_pool.hpp"
#include "shared/percent.hpp"

namespace kestu::server::http {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_cache = "no-cache";

// The standard extension table, lower-case extensions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> mime_table{{
    {"aac", "audio/aac"},          {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},          {"css", "text/css"},
    {"csv", "text/csv"},           {"flac", "audio/flac"},
    {"gif", "image/gif"},          {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},   {"gz", "application/gzip"},
    {"htm", "text/html"},          {"html", "text/html"},
    {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},         {"js", "application/javascript"},
    {"json", "application/json"},  {"jsonl", "application/jsonl"},
    {"m4a", "audio/mp4"},          {"map", "application/json"},
    {"md", "text/markdown"},       {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},          {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},          {"opus", "audio/opus"},
    {"otf", "font/otf"},           {"pdf", "application/pdf"},
    {"png", "image/png"},          {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},  {"tif", "image/tiff"},
    {"tiff", "image/tiff"},        {"toml", "text/x-toml"},
    {"ttf", "font/ttf"},           {"txt", "text/plain"},
    {"wasm", "application/wasm"},  {"wav", "audio/wav"},
    {"weba", "audio/webm"},        {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},        {"woff", "font/woff"},
    {"woff2", "font/woff2"},       {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},           {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},        {"zip", "application/zip"},
}};

// Whether accept-encoding admits gzip (named or through "*", with a weight above zero).
bool accepts_gzip(const Request& request) {
  for (std::string_view header : request.headers.get_all("accept-encoding")) {
    while (!header.empty()) {
      auto comma = header.find(',');
      std::string_view item = trim_blanks(header.substr(0, comma));
      header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
      auto semicolon = item.find(';');
      std::string coding = lower_ascii(trim_blanks(item.substr(0, semicolon)));
      if (coding != "gzip" && coding != "*") continue;
      double weight = 1.0;
      if (semicolon != std::string_view::npos) {
        std::string_view parameter = trim_blanks(item.substr(semicolon + 1));
        if (parameter.starts_with("q=") || parameter.starts_with("Q=")) {
          parameter.remove_prefix(2);
          auto [end, error] = std::from_chars(parameter.data(), parameter.data() + parameter.size(), weight);
          if (error != std::errc{}) weight = 0.0;
        }
      }
      if (weight > 0.0) return true;
    }
  }
  return false;
}

// The decoded rest of a path as a relative path inside a folder, or none when it tries to
// leave the folder. `names_folder` is set when the rest ends with '/' (or is empty).
std::optional<fs::path> relative_path(std::string_view rest, bool& names_folder) {
  std::string decoded = shared::percent_decode(rest);
  names_folder = decoded.empty() || decoded.back() == '/';
  fs::path relative;
  std::string_view remaining = decoded;
  while (!remaining.empty()) {
    auto slash = remaining.find('/');
    std::string_view segment = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view{} : remaining.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\0') != std::string_view::npos) return std::nullopt;
    relative /= fs::path(std::string(segment));
  }
  return relative;
}

// A file or folder of a served folder, open: what is answered of it comes from this descriptor.
struct Found {
  fs::path file;
  fs::path folder;  // the served folder it lies in
  std::shared_ptr<const platform::OpenFile> opened;

  bool is_folder() const { return opened->is_folder(); }
  bool is_regular() const { return opened->is_regular(); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(opened->info.st_size); }
};

// `file` of the served `folder`, opened; none when it is missing or when a link on its way
// leads out of the folder. A missing file, the client's own pages among them, costs one stat.
std::optional<Found> found_inside(const fs::path& folder, fs::path file) {
  struct stat plain {};
  if (::stat(file.c_str(), &plain) != 0) return std::nullopt;
  auto opened = platform::open_inside(folder, file);
  if (!opened) return std::nullopt;
  return Found{std::move(file), folder, std::make_shared<const platform::OpenFile>(std::move(*opened))};
}

// Looks `relative` up in the folders in order.
std::optional<Found> look_up(const std::vector<fs::path>& folders, const fs::path& relative) {
  for (const auto& folder : folders)
    if (auto found = found_inside(folder, relative.empty() ? folder : folder / relative)) return found;
  return std::nullopt;
}

Response with_no_cache(Response response) {
  response.headers.set("cache-control", std::string(no_cache));
  return response;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { whole, one, unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
RangeAnswer read_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  header = trim_blanks(header);
  if (!header.starts_with("bytes=")) return RangeAnswer::whole;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return RangeAnswer::unsatisfiable;
  header = trim_blanks(header);
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::unsatisfiable;
  std::string_view start_text = trim_blanks(header.substr(0, dash)), end_text = trim_blanks(header.substr(dash + 1));
  auto number = [](std::string_view text, std::uint64_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
  };
  std::uint64_t start = 0, end = 0;
  if (start_text.empty()) {
    if (!number(end_text, end) || end == 0 || size == 0) return RangeAnswer::unsatisfiable;
    range = {end >= size ? 0 : size - end, size - 1};
    return RangeAnswer::one;
  }
  if (!number(start_text, start) || start >= size) return RangeAnswer::unsatisfiable;
  if (end_text.empty()) end = size - 1;
  else if (!number(end_text, end) || end < start) return RangeAnswer::unsatisfiable;
  range = {start, std::min(end, size - 1)};
  return RangeAnswer::one;
}

}  // namespace

std::string content_type_for(std::string_view file_name) {
  auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension = lower_ascii(file_name.substr(dot + 1));
  for (const auto& [known, type] : mime_table)
    if (known == extension) return std::string(type);
  return "application/octet-stream";
}

std::string http_date(std::int64_t unix_seconds) {
  std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  std::array<char, 64> text{};
  std::size_t length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text.data(), length);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // IMF-fixdate only, with English names regardless of the locale.
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = trim_blanks(text);
  if (text.size() != 29 || text[3] != ',' || !text.ends_with(" GMT")) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length, int& out) {
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, out);
    return error == std::errc{} && end == text.data() + at + length;
  };
  int day, year, hour, minute, second;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) || !number(20, 2, minute) ||
      !number(23, 2, second))
    return std::nullopt;
  int month = -1;
  for (std::size_t i = 0; i < months.size(); ++i)
    if (text.substr(8, 3) == months[i]) month = static_cast<int>(i);
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&parts));
}

namespace {

// What a file answer needs of the file itself.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // unix seconds
};

// The bytes of the file an answer carries.
struct BodySpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The status and headers of a file answer (200, or 206/304/412/416 as the request's range and
// conditional headers ask) and, for 200/206, the bytes it carries. One rule for answers from
// the disk and from memory.
Response file_answer_head(const Request& request, const FileFacts& facts, std::string last_modified,
                          std::string content_type, std::optional<BodySpan>& carried) {
  carried.reset();
  Response response;
  response.headers.set("last-modified", std::move(last_modified));
  if (auto since = request.headers.get("if-unmodified-since")) {
    if (auto date = parse_http_date(*since); date && facts.modified > *date) {
      response.status = 412;
      return response;
    }
  }
  if (auto since = request.headers.get("if-modified-since"); since && !request.headers.has("if-none-match")) {
    if (auto date = parse_http_date(*since); date && facts.modified <= *date) {
      response.status = 304;
      return response;
    }
  }
  response.headers.set("content-type", std::move(content_type));
  response.headers.set("accept-ranges", "bytes");
  BodySpan span{0, facts.size};
  if (auto range_header = request.headers.get("range")) {
    ByteRange range;
    switch (read_range(*range_header, facts.size, range)) {
      case RangeAnswer::whole: break;
      case RangeAnswer::unsatisfiable: {
        Response refused;
        refused.status = 416;
        refused.headers.set("content-range", fmt::format("bytes */{}", facts.size));
        return refused;
      }
      case RangeAnswer::one:
        response.status = 206;
        response.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, facts.size));
        span = {range.first, range.last - range.first + 1};
        break;
    }
  }
  carried = span;
  return response;
}

// file_response for a file already opened: its length and times are those of the descriptor
// the answer is read from.
std::expected<Response, std::error_code> file_response_of(const Request& request, platform::OpenFile opened,
                                                          std::string content_type) {
  if (!opened.is_regular()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  FileFacts facts{static_cast<std::uint64_t>(opened.info.st_size), opened.info.st_mtim.tv_sec};
  std::optional<BodySpan> carried;
  Response response = file_answer_head(request, facts, http_date(facts.modified), std::move(content_type), carried);
  if (carried)
    response.file = FileBody{std::make_shared<const platform::OpenFile>(std::move(opened)), carried->offset,
                             carried->length, nullptr};
  return response;
}

}  // namespace

std::expected<Response, std::error_code> file_response(const Request& request, const fs::path& folder,
                                                       const fs::path& file, std::string content_type) {
  auto opened = platform::open_inside(folder, file);
  if (!opened) return std::unexpected(opened.error());
  return file_response_of(request, std::move(*opened), std::move(content_type));
}

namespace {

// A small file's bytes, read once, with what its answers need prepared: most requests for
// the web client's files are then one map lookup and one write, with no file opened.
struct HeldFile {
  std::string bytes;
  FileFacts facts;
  std::string last_modified;  // http_date(facts.modified)
  // What the file was when read, so that a copy of a file edited or replaced since is told apart.
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified_exactly{};
};

// Files up to this size are held in memory, up to held_bytes_cap in all for one service;
// larger files and files past the cap are read from the disk on every request.
constexpr std::uint64_t held_file_limit = 64 * 1024;
constexpr std::uint64_t held_bytes_cap = 32 * 1024 * 1024;

bool same_file(const HeldFile& held, const struct stat& info) {
  return info.st_dev == held.device && info.st_ino == held.inode &&
         static_cast<std::uint64_t>(info.st_size) == held.facts.size &&
         info.st_mtim.tv_sec == held.modified_exactly.tv_sec && info.st_mtim.tv_nsec == held.modified_exactly.tv_nsec;
}

// Reads a small regular file whole from its descriptor; none when it is too large or shrinks
// while read.
std::shared_ptr<const HeldFile> read_held_file(const platform::OpenFile& opened) {
  const int fd = opened.fd;
  const struct stat& info = opened.info;
  if (!opened.is_regular() || static_cast<std::uint64_t>(info.st_size) > held_file_limit) return nullptr;
  auto held = std::make_shared<HeldFile>();
  held->bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < held->bytes.size()) {
    ssize_t count = ::pread(fd, held->bytes.data() + got, held->bytes.size() - got, static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return nullptr;  // shrank while read
    got += static_cast<std::size_t>(count);
  }
  held->facts = {static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec};
  held->last_modified = http_date(held->facts.modified);
  held->device = info.st_dev;
  held->inode = info.st_ino;
  held->modified_exactly = info.st_mtim;
  return held;
}

// A file answer from a held copy: the same statuses and headers as file_response.
Response held_file_response(const Request& request, const HeldFile& held, std::string content_type) {
  std::optional<BodySpan> carried;
  Response response = file_answer_head(request, held.facts, held.last_modified, std::move(content_type), carried);
  if (carried)
    response.body.assign(held.bytes, static_cast<std::size_t>(carried->offset), static_cast<std::size_t>(carried->length));
  return response;
}

// A request path already resolved to a file of the folders, with what serving it needs. Each
// answer opens the file again beneath its folder (unless its held copy is still the file).
struct ResolvedFile {
  fs::path folder;
  fs::path file;
  std::string content_type;
  bool has_gzip_twin = false;
  fs::path gzip_twin;  // "<file>.gz", set when has_gzip_twin
  // The file's and its twin's bytes when small enough and within the cap.
  std::shared_ptr<const HeldFile> held;
  std::shared_ptr<const HeldFile> held_twin;
};

// Paths resolved to files, by their decoded relative path. Only files found are kept, so the
// map is bounded by the folders' files (and by resolved_files_cap); a file added later is
// looked up as usual. A removed file fails its stat and takes the missing-file path, and a
// held copy is used only while the file on the disk is still the one read.
// The lock is taken only to look up and to publish: files are read with no lock held.
struct ResolvedFiles {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const ResolvedFile>> by_path;
  std::uint64_t held_bytes = 0;
};
constexpr std::size_t resolved_files_cap = 8192;

std::shared_ptr<const ResolvedFile> find_resolved(ResolvedFiles& resolved_files, const std::string& key) {
  std::shared_lock lock(resolved_files.mutex);
  auto it = resolved_files.by_path.find(key);
  return it == resolved_files.by_path.end() ? nullptr : it->second;
}

// Whether `found` is small enough to hold and fits in the `room` left under the cap (then
// taken from it).
bool worth_holding(const Found& found, std::uint64_t& room) {
  if (!found.is_regular() || found.size() > held_file_limit || found.size() > room) return false;
  room -= found.size();
  return true;
}

// Counts a held copy under the cap, or drops it when others filled the cap while it was read.
void count_held(std::shared_ptr<const HeldFile>& held, std::uint64_t& held_bytes) {
  if (!held) return;
  if (held_bytes + held->bytes.size() > held_bytes_cap) held.reset();
  else held_bytes += held->bytes.size();
}

// Keeps `fresh` for `key` unless another request resolved the path meanwhile (its entry wins).
std::shared_ptr<const ResolvedFile> publish(ResolvedFiles& resolved_files, const std::string& key,
                                            std::shared_ptr<ResolvedFile> fresh) {
  std::unique_lock lock(resolved_files.mutex);
  if (auto it = resolved_files.by_path.find(key); it != resolved_files.by_path.end()) return it->second;
  if (resolved_files.by_path.size() >= resolved_files_cap) return fresh;  // answers this request only
  count_held(fresh->held, resolved_files.held_bytes);
  count_held(fresh->held_twin, resolved_files.held_bytes);
  resolved_files.by_path.emplace(key, fresh);
  return fresh;
}

// Resolves `key`, found as `found`: its content type, its gzip twin and, for small files
// within the cap, their bytes, read on the blocking pool so that no runtime thread waits on
// the disk.
boost::asio::awaitable<std::shared_ptr<const ResolvedFile>> resolve_file(ResolvedFiles& resolved_files,
                                                                         const std::string& key, Found found,
                                                                         bool gzip_twins, Principal payer) {
  auto fresh = std::make_shared<ResolvedFile>();
  fresh->folder = found.folder;
  fresh->file = found.file;
  fresh->content_type = content_type_for(found.file.filename().string());
  std::optional<Found> twin;
  if (gzip_twins) {
    fs::path twin_path = found.file;
    twin_path += ".gz";
    twin = found_inside(found.folder, std::move(twin_path));
    fresh->has_gzip_twin = twin && twin->is_regular();
    if (fresh->has_gzip_twin) fresh->gzip_twin = twin->file;
  }
  std::uint64_t room = 0;
  {
    std::shared_lock lock(resolved_files.mutex);
    // A path the map cannot keep is answered from the disk rather than read for one answer.
    if (resolved_files.by_path.size() < resolved_files_cap) room = held_bytes_cap - resolved_files.held_bytes;
  }
  bool hold_file = worth_holding(found, room);
  bool hold_twin = fresh->has_gzip_twin && worth_holding(*twin, room);
  if (hold_file || hold_twin) {
    co_await on_blocking_pool(payer, [&] {
      if (hold_file) fresh->held = read_held_file(*found.opened);
      if (hold_twin) fresh->held_twin = read_held_file(*twin->opened);
    });
  }
  co_return publish(resolved_files, key, std::move(fresh));
}

// Drops `key`'s entry once a held copy of it no longer is the file on the disk, so that the
// next request resolves the path afresh and holds the file as it is now. An entry that another
// request put there meanwhile stays.
void forget(ResolvedFiles& resolved_files, const std::string& key, const std::shared_ptr<const ResolvedFile>& stale) {
  std::unique_lock lock(resolved_files.mutex);
  auto it = resolved_files.by_path.find(key);
  if (it == resolved_files.by_path.end() || it->second != stale) return;
  for (const auto* held : {&stale->held, &stale->held_twin})
    if (*held) resolved_files.held_bytes -= (*held)->bytes.size();
  resolved_files.by_path.erase(it);
}

// The answer for `file` of `folder`, from its held copy while the file at the path is still the
// one read (one stat: the held bytes came from inside the folder, whatever the path passes
// through now); otherwise from the file opened beneath the folder, with its own length and
// last-modified, and `stale` is set when a held copy was passed over.
std::expected<Response, std::error_code> answer_for(const Request& request, const fs::path& folder,
                                                    const fs::path& file,
                                                    const std::shared_ptr<const HeldFile>& held,
                                                    std::string content_type, bool& stale) {
  if (held) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && same_file(*held, info))
      return held_file_response(request, *held, std::move(content_type));
    stale = true;
  }
  auto opened = platform::open_inside(folder, file);
  if (!opened) return std::unexpected(opened.error());
  return file_response_of(request, std::move(*opened), std::move(content_type));
}

// The headers every answer of a file carries: no-cache, and for a file with a gzip twin, that
// the answer depends on accept-encoding (so that no cache hands the gzip answer to a client
// that did not ask for it, nor the plain one in its place).
Response file_answer_headers(Response response, bool has_gzip_twin) {
  if (has_gzip_twin) response.headers.set("vary", "accept-encoding");
  return with_no_cache(std::move(response));
}

// folder_service over a map of resolved files that its fallback may share.
Service folder_service_over(FolderServiceOptions options, std::shared_ptr<ResolvedFiles> resolved_files) {
  return [options = std::move(options), resolved_files](Request& request,
                                                        std::string_view rest) -> boost::asio::awaitable<Response> {
    if (request.method != "GET" && request.method != "HEAD") {
      Response refused = empty_response(405);
      refused.headers.set("allow", "GET,HEAD");
      co_return with_no_cache(std::move(refused));
    }
    bool names_folder = false;
    auto relative = relative_path(rest, names_folder);
    std::string key;
    std::shared_ptr<const ResolvedFile> resolved;
    if (relative) {
      key = relative->generic_string();
      if (names_folder) key += '/';
      resolved = find_resolved(*resolved_files, key);
    }
    if (!resolved) {
      std::optional<Found> found;
      if (relative) found = look_up(options.folders, *relative);
      if (found && found->is_folder()) {
        if (!names_folder) {
          // The same path with its slash, query kept.
          Response redirect = empty_response(307);
          // One leading slash: "//name/" would name another host to a browser.
          std::string_view path = request.path;
          while (path.starts_with("//")) path.remove_prefix(1);
          std::string location = std::string(path) + "/";
          if (!request.query.empty()) location += "?" + request.query;
          redirect.headers.set("location", std::move(location));
          co_return with_no_cache(std::move(redirect));
        }
        found = look_up(options.folders, *relative / "index.html");
        if (found && found->is_folder()) found.reset();
      } else if (found && names_folder) {
        found.reset();  // "file.txt/" names no folder
      }
      if (!found) {
        if (options.fallback) co_return with_no_cache(co_await (*options.fallback)(request, rest));
        co_return with_no_cache(empty_response(404));
      }
      const Principal payer = caller(request);
      resolved = co_await resolve_file(*resolved_files, key, std::move(*found), options.gzip_twins, payer);
    }
    const std::string& content_type = resolved->content_type;
    bool stale = false;
    if (resolved->has_gzip_twin && accepts_gzip(request)) {
      auto answer = answer_for(request, resolved->folder, resolved->gzip_twin, resolved->held_twin, content_type, stale);
      if (stale) forget(*resolved_files, key, resolved);
      if (answer) {
        answer->headers.set("content-encoding", "gzip");
        co_return file_answer_headers(std::move(*answer), true);
      }
    }
    auto answer = answer_for(request, resolved->folder, resolved->file, resolved->held, content_type, stale);
    if (stale) forget(*resolved_files, key, resolved);
    if (!answer) {
      bool missing = answer.error() == std::errc::no_such_file_or_directory;
      if (missing && options.fallback) co_return with_no_cache(co_await (*options.fallback)(request, rest));
      co_return with_no_cache(empty_response(missing ? 404 : 500));
    }
    co_return file_answer_headers(std::move(*answer), resolved->has_gzip_twin);
  };
}

}  // namespace

Service folder_service(FolderServiceOptions options) {
  return folder_service_over(std::move(options), std::make_shared<ResolvedFiles>());
}

Service web_client_service(fs::path web_root) {
  auto resolved_files = std::make_shared<ResolvedFiles>();
  // Client-side pages: the index page itself, uncompressed, whatever the path. It is the
  // folder's own "index.html" entry, held like its other small files.
  Service index = [web_root, resolved_files](Request& request, std::string_view) -> boost::asio::awaitable<Response> {
    const std::string key = "index.html";
    auto resolved = find_resolved(*resolved_files, key);
    if (!resolved) {
      auto found = found_inside(web_root, web_root / key);
      if (!found || found->is_folder()) co_return empty_response(404);
      const Principal payer = caller(request);
      resolved = co_await resolve_file(*resolved_files, key, std::move(*found), true, payer);
    }
    bool stale = false;
    auto answer = answer_for(request, resolved->folder, resolved->file, resolved->held, resolved->content_type, stale);
    if (stale) forget(*resolved_files, key, resolved);
    if (!answer) co_return empty_response(answer.error() == std::errc::no_such_file_or_directory ? 404 : 500);
    co_return std::move(*answer);
  };
  return folder_service_over(FolderServiceOptions{{web_root}, true, std::move(index)}, std::move(resolved_files));
}

}  // namespace kestu::server::http
