/*
 * Builds the JSON preview of the running world for a reader named in the query. Both routes go
 * through `site_preview`, which collects the documents on the blocking pool while `live_mutex` is
 * held, then writes the JSON after the lock is released. The wiki gets entries and settings; the
 * book gets more kinds and a second list, the handouts, gathered over several readers and not just
 * the chosen one.
 */
#include "server/publish/site_views.hpp"

#include <array>
#include <unordered_set>

#include "json/writer.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/user_role_json.hpp"
#include "server/http/query.hpp"
#include "server/publish/published_view.hpp"
#include "server/richtext/view.hpp"
#include "server/state/app_state.hpp"
#include "server/world/reader.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_game = "no game in session";
constexpr std::string_view no_such_member = "no such member";

constexpr std::array wiki_kinds{DocKind::entry, DocKind::setting};
constexpr std::array book_kinds{DocKind::entry, DocKind::setting, DocKind::folder, DocKind::scene, DocKind::level,
                                DocKind::token, DocKind::actor,   DocKind::item,   DocKind::effect};
constexpr std::array handout_kinds{DocKind::entry};

struct SitePreview {
  SessionUser reader;
  std::vector<Document> docs;
  std::vector<Document> handouts;
};

// Each entry once, as the first reader who may see it sees it: "everyone" first, then every
// observer and player in the world's member order.
std::vector<Document> handouts_of(const LiveWorld& world) {
  std::vector<Document> handouts;
  std::unordered_set<std::string> listed;
  // The order matters: the first reader to see an entry decides the form in which it is listed.
  std::vector<SessionUser> readers{*choose_reader(world.members, everyone_reader)};
  for (const SessionUser& member : world.members)
    if (!is_gm_level(member)) readers.push_back(member);
  for (const SessionUser& reader : readers) {
    // An entry that both "everyone" and a player may see is inserted on the first pass and kept in
    // that form; on the player's pass `insert` reports false and the copy is dropped. The id is
    // recorded before the document is moved.
    for (Document& doc : visible_documents_for(world.docs, world.links, reader, handout_kinds, world_languages(world)))
      if (listed.insert(doc.id).second) handouts.push_back(std::move(doc));
  }
  return handouts;
}

boost::asio::awaitable<http::Reply> site_preview(AppState& state, const SiteQuery& query, bool book) {
  // Declared outside the locked block so that the result outlives the lock and can be written
  // without it.
  std::optional<ApiResult<SitePreview>> preview;
  {
    // One consistent state of the world for every pass.
    AsyncMutex::Guard live = co_await state.live_mutex.lock();
    preview.emplace(co_await on_blocking_pool([&]() -> ApiResult<SitePreview> {
      // Checked under the lock, as the game may end while this request waits for it. No running
      // game is 409; a reader not found among the members is 404.
      if (!state.live) return std::unexpected(api_error(409, no_game));
      const LiveWorld& world = *state.live;
      auto reader = choose_reader(world.members, query.as);
      if (!reader) return std::unexpected(api_error(404, no_such_member));
      // The preview keeps its own copy of the reader, because the world may change once the lock
      // is gone.
      SitePreview out{*reader, {}, {}};
      if (book) {
        out.docs = visible_documents_for(world.docs, world.links, out.reader, book_kinds, world_languages(world));
        out.handouts = handouts_of(world);
      } else {
        out.docs = visible_documents_for(world.docs, world.links, out.reader, wiki_kinds, world_languages(world));
      }
      return out;
    }));
  }
  if (!*preview) co_return std::unexpected(std::move(*preview).error());
  const SitePreview& built = **preview;
  std::string out;
  {
    // The writer works on `out`, so its block closes before the text is moved into the response.
    json::Writer writer{out};
    writer.begin_object();
    writer.key("reader");
    write_user_role(writer, built.reader.id, built.reader.name, built.reader.role);
    std::string list;
    writer.key("docs");
    write_document_list(list, built.docs);
    // The list is already JSON text, so it goes in raw; written as a string it would be quoted.
    writer.raw(list);
    if (book) {
      // The buffer is reused, and clearing it keeps the first list out of the second.
      list.clear();
      writer.key("handouts");
      write_document_list(list, built.handouts);
      writer.raw(list);
    }
    writer.end_object();
  }
  co_return http::json_text_response(200, std::move(out));
}

}  // namespace

boost::asio::awaitable<std::expected<SiteQuery, http::Response>> RouteInput<SiteQuery>::read(http::Request& request) {
  // A query that can't be read ends the request here with its own error response, before the route
  // runs.
  auto as = http::query_text(request, "as");
  if (!as) co_return std::unexpected(std::move(as).error());
  co_return SiteQuery{std::move(*as)};
}

boost::asio::awaitable<http::Reply> site_view(AppState& state, http::Request&, const Gm&, SiteQuery query) {
  co_return co_await site_preview(state, query, false);
}

boost::asio::awaitable<http::Reply> site_book(AppState& state, http::Request&, const Gm&, SiteQuery query) {
  co_return co_await site_preview(state, query, true);
}

}  // namespace kestu::server
