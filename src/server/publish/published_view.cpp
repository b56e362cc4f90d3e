/*
 * Answers a published link with JSON made afresh on each request. The token is first resolved in
 * the server database to a link, its world and the reader the link names. The documents then come
 * from the running world, under `live_mutex`, when that is the link's world, and otherwise from
 * the world's own file. Both paths filter through `visible_documents_for` with the same kinds, and
 * a failure at any step ends the request with its error.
 */
#include "server/publish/published_view.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/server_db.hpp"
#include "server/publish/links.hpp"
#include "server/publish/publish_link_rows.hpp"
#include "server/richtext/view.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/systems.hpp"
#include "server/world/reader.hpp"
#include "server/world/live_world.hpp"
#include "server/world/world_db.hpp"

// What a link shows: the link's members, then the documents in their stored form.
namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::PublishedView, "PublishedView", field("title", &T::title),
                  field("reader", &T::reader), field("system", &T::system), field("maps", &T::maps),
                  field("timelines", &T::timelines), field("graph", &T::graph), field("docs", &T::docs));
}  // namespace kestu::json

namespace kestu::server {

namespace {

constexpr std::array published_kinds{DocKind::entry, DocKind::setting};

struct LinkedWorld {
  PublishLinkRow link;
  WorldRow world;
  SessionUser reader;
};

// An unknown token, a missing world and an unusable reader all give the same 404 text, so the
// answer doesn't tell which one it was.
ApiResult<LinkedWorld> read_linked_world(Database& db, std::string_view token) {
  auto link = TRY(publish_link_by_token(db, token));
  if (!link) return std::unexpected(api_error(404, link_gone));
  auto world = TRY(world_by_id(db, link->world_id));
  if (!world) return std::unexpected(api_error(404, link_gone));
  auto rows = TRY(world_members(db, link->world_id));
  std::vector<SessionUser> members;
  members.reserve(rows.size());
  for (MemberRow& row : rows) members.push_back(SessionUser{std::move(row.user_id), std::move(row.user_name), row.role});
  // The GM test is made only for a reader with a non-empty id.
  auto reader = choose_reader(members, link->reader);
  // A reader who left the world or became a GM makes the link unusable.
  if (!reader || (!reader->id.empty() && is_gm_level(*reader))) return std::unexpected(api_error(404, link_gone));
  return LinkedWorld{std::move(*link), std::move(*world), std::move(*reader)};
}

// The world's documents from its file; never makes a file that is not there.
ApiResult<std::vector<Document>> documents_from_disk(const std::filesystem::path& data, std::string_view world_id,
                                                     const SessionUser& reader) {
  const std::filesystem::path file = world_path(data, world_id) / "world.sqlite";
  std::error_code missing;
  // An error from the existence check counts as a missing file and gives the same 404; the
  // `error_code` overload keeps it from throwing.
  if (!std::filesystem::exists(file, missing) || missing) return std::unexpected(api_error(404, link_gone));
  auto db = TRY(open_world_db(file));
  auto loaded = TRY(load_documents(db));
  DocumentMap docs;
  docs.reserve(loaded.size());
  for (Document& doc : loaded) {
    // The id is copied first because the document is moved away in the same call. Should an id
    // repeat, the later document replaces the earlier.
    std::string id = doc.id;
    docs.insert_or_assign(std::move(id), std::move(doc));
  }
  // Built only once the map is full, so that it covers all the documents.
  LinkIndex index = build_link_index(docs);
  // The last argument is null here, where the running world passes `world_languages(world)`.
  return visible_documents_for(docs, index, reader, published_kinds, nullptr);
}

// A job whose throw (out of memory, a library) becomes 500 with its description.
template <class Job>
auto guarded(Job& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception& error) {
    return std::unexpected(api_error(500, error.what()));
  }
}

}  // namespace

boost::asio::awaitable<ApiResult<PublishedView>> build_published_view(AppState& state, std::string token) {
  auto linked = co_await state.db.run([&](Database& db) { return read_linked_world(db, token); });
  LinkedWorld found = CO_TRY(std::move(linked));

  // The values follow the member order of `PublishedView`; two of the three switches swapped would
  // still compile. `found` is copied from, not moved, as its link and reader are needed below.
  PublishedView view{found.world.title, found.reader.name, found.world.system, found.link.maps,
                     found.link.timelines, found.link.graph, {}};
  // Stays empty unless the running world was read, so a reader who may see no documents there
  // still gets an empty list and not a second reading from disk.
  std::optional<std::vector<Document>> from_memory;
  {
    AsyncMutex::Guard live = co_await state.live_mutex.lock();
    // Tested under the lock, which is held until the job has finished, so the world can't be
    // swapped while the pool reads it.
    if (state.live && state.live->world.id == found.link.world_id) {
      auto job = [&]() -> ApiResult<std::vector<Document>> {
        const LiveWorld& world = *state.live;
        return visible_documents_for(world.docs, world.links, found.reader, published_kinds, world_languages(world));
      };
      auto read = co_await on_blocking_pool([&] { return guarded(job); });
      from_memory.emplace(CO_TRY(std::move(read)));
    }
  }
  if (from_memory) {
    view.docs = std::move(*from_memory);
  } else {
    // The lock is released by now, so a slow disk doesn't hold up the running world.
    auto job = [&] { return documents_from_disk(state.data, found.link.world_id, found.reader); };
    auto read = co_await on_blocking_pool([&] { return guarded(job); });
    view.docs = CO_TRY(std::move(read));
  }
  co_return view;
}

std::string published_view_text(const PublishedView& view) { return json::to_text(view); }

boost::asio::awaitable<http::Reply> published_view(AppState& state, http::Request& request) {
  auto view = co_await build_published_view(state, std::string(http::capture(request, "token")));
  PublishedView built = CO_TRY(std::move(view));
  http::Response response = http::json_text_response(200, published_view_text(built));
  // A cached copy could go on showing a link that no longer works.
  response.headers.set("cache-control", "no-store");
  co_return response;
}

}  // namespace kestu::server
