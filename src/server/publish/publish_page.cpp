/*
 * Serves the reader page of a published link and the stored files that page may show. The path is
 * split into a token and a rest; once the token is found in the database, the rest decides between
 * a redirect, an asset and the page. An asset goes out only if its hash occurs in the documents of
 * the view built for that token. These sets of hashes stay for about three seconds in a
 * process-wide cache under a mutex, so a page full of pictures doesn't build the view for each
 * one. File reads run on the blocking pool.
 */
#include "server/publish/publish_page.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "assets/meta.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/http/client_address.hpp"
#include "server/publish/links.hpp"
#include "server/publish/publish_link_rows.hpp"
#include "server/publish/published_view.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

using HashSet = std::set<std::string, std::less<>>;

// How long the hashes a link shows may be reused before the view is built again.
constexpr auto shown_hashes_lifetime = std::chrono::seconds(3);
// Bounds the memory of the cache: at this many fresh entries it is emptied as a whole.
constexpr std::size_t most_cached_links = 256;

// The hashes each token's view showed, with when they were read. The token itself is still
// looked up on every request; only the view behind it is reused for a moment.
struct ShownHashesCache {
  struct Entry {
    std::chrono::steady_clock::time_point read;
    // Shared, so a request can go on reading its set after the entry has been dropped or replaced.
    std::shared_ptr<const HashSet> hashes;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

ShownHashesCache& shown_hashes_cache() {
  static ShownHashesCache cache;
  return cache;
}

// Null means the view must be built: the token has no entry, or its entry is older than the
// lifetime and is removed here.
std::shared_ptr<const HashSet> cached_hashes(std::string_view token) {
  ShownHashesCache& cache = shown_hashes_cache();
  std::lock_guard hold(cache.mutex);
  auto found = cache.entries.find(token);
  if (found == cache.entries.end()) return nullptr;
  if (std::chrono::steady_clock::now() - found->second.read > shown_hashes_lifetime) {
    cache.entries.erase(found);
    return nullptr;
  }
  return found->second.hashes;
}

void remember_hashes(const std::string& token, std::shared_ptr<const HashSet> hashes) {
  ShownHashesCache& cache = shown_hashes_cache();
  std::lock_guard hold(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Stale entries go first, so the cache is cleared only when 256 entries are still fresh.
  // Clearing costs rebuilt views, never a wrong answer.
  std::erase_if(cache.entries, [&](const auto& entry) { return now - entry.second.read > shown_hashes_lifetime; });
  if (cache.entries.size() >= most_cached_links) cache.entries.clear();
  cache.entries.insert_or_assign(token, ShownHashesCache::Entry{now, std::move(hashes)});
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Each marker is searched on its own, and the 64 characters after a hit must all be lower-case
// hexadecimal. In "asset:<64 digits>.png" the ending is ignored; a hit with fewer than 64
// characters left is skipped.
void collect_hashes(std::string_view text, HashSet& out) {
  for (std::string_view marker : {std::string_view("asset:"), std::string_view("/assets/")}) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
      std::string_view rest = text.substr(at + marker.size());
      if (rest.size() < 64) continue;
      std::string_view hash = rest.substr(0, 64);
      if (std::ranges::all_of(hash, is_lower_hex)) out.emplace(hash);
    }
  }
}

// Walks nested arrays and objects down to their strings; numbers, booleans and null add nothing.
void collect_hashes(const json::Value& value, HashSet& out) {
  if (value.is_string()) {
    collect_hashes(std::string_view(value.get_ref<const std::string&>()), out);
  } else if (value.is_array() || value.is_object()) {
    for (const json::Value& inner : value) collect_hashes(inner, out);
  }
}

// The text in ASCII lower case: hashes are taken in either case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

boost::asio::awaitable<ApiResult<std::shared_ptr<const HashSet>>> hashes_shown_by(AppState& state,
                                                                                  const std::string& token) {
  // The mutex isn't held while the view is built, so two requests may build it at once; the later
  // one replaces the entry. A failed build is not remembered.
  if (auto cached = cached_hashes(token)) co_return cached;
  auto view = co_await build_published_view(state, token);
  PublishedView built = CO_TRY(std::move(view));
  auto hashes = std::make_shared<const HashSet>(shown_asset_hashes(built.docs));
  remember_hashes(token, hashes);
  co_return hashes;
}

boost::asio::awaitable<http::Reply> serve_shown_asset(AppState& state, const http::Request& request,
                                                      const std::string& token, std::string_view name) {
  auto gone = [] { return std::unexpected(api_error(404, link_gone)); };
  // Cuts the name at its first dot, so "<hash>.webp" and "<hash>" ask for the same file.
  // "thumbs/<hash>.webp" leaves "thumbs/<hash>", which is no hash.
  const std::string hash_text = ascii_lower(name.substr(0, name.find('.')));
  auto hash = assets::parse_content_hash(std::string_view(hash_text));
  if (!hash) co_return gone();
  // Only what the link shows: any other stored file stays out of reach of a token.
  auto shown = co_await hashes_shown_by(state, token);
  if (!shown) co_return std::unexpected(std::move(shown).error());
  // Compares the lowered text, because the set holds lower-case hashes only.
  if (!(*shown)->contains(hash_text)) co_return gone();

  std::optional<std::string> range;
  if (auto text = range_text(request)) range.emplace(*text);
  const Principal payer = http::caller(request);
  // The lambda borrows locals of this coroutine, which stay alive because it waits for the answer.
  auto answer = co_await on_blocking_pool(payer, [&]() -> ApiResult<http::Response> {
    auto meta = TRY(assets::load_asset_meta(state.assets, *hash));
    // A document can name a hash for which nothing is stored.
    if (!meta) return std::unexpected(api_error(404, link_gone));
    return serve_file_range(state.assets.root, state.assets.object_path(*hash), assets::media_type_string(meta->mime),
                            range);
  });
  http::Response response = CO_TRY(std::move(answer));
  http::forbid_type_sniffing(response);
  co_return response;
}

ApiResult<std::string> read_page(const std::filesystem::path& page) {
  return TRY(platform::read_file(page));
}

}  // namespace

std::set<std::string, std::less<>> shown_asset_hashes(const std::vector<Document>& docs) {
  HashSet hashes;
  for (const Document& doc : docs) collect_hashes(doc.data, hashes);
  return hashes;
}

boost::asio::awaitable<http::Reply> serve_publish_page(AppState& state, http::Request& request,
                                                       std::optional<std::filesystem::path> page_file) {
  const std::string_view path = http::capture(request, "path");
  const auto slash = path.find('/');
  // "abc/assets/x" gives the token "abc" and the rest "assets/x"; without a slash the whole path
  // is the token.
  const std::string token(path.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

  // Runs before each branch, so a revoked link also stops serving assets whose hashes are still
  // cached.
  auto link_answer = co_await state.db.run([&](Database& db) { return publish_link_by_token(db, token); });
  auto link = CO_TRY(std::move(link_answer));
  if (!link) co_return std::unexpected(api_error(404, link_gone));

  if (slash == std::string_view::npos) {
    // The page's relative addresses resolve under the token only with the slash.
    http::Response redirect = http::empty_response(308);
    redirect.headers.set("location", "/p/" + token + "/");
    co_return redirect;
  }
  // Comes before the check for the page file, so pictures are served even without a web client.
  if (rest.size() >= 7 && rest.starts_with("assets/")) co_return co_await serve_shown_asset(state, request, token, rest.substr(7));

  if (!page_file) co_return std::unexpected(api_error(404, web_client_missing));
  const Principal payer = http::caller(request);
  // Any other rest gets the same page, "deeper/path" as well as the empty one.
  auto page = co_await on_blocking_pool(payer, [&] { return read_page(*page_file); });
  std::string bytes = CO_TRY(std::move(page));
  http::Response response;
  response.status = 200;
  response.body = std::move(bytes);
  response.headers.set("content-type", "text/html; charset=utf-8");
  response.headers.set("cache-control", "no-cache");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("x-robots-tag", "noindex, nofollow");
  co_return response;
}

}  // namespace kestu::server
