/*
 * Turns a parsed source reference into the documents it points at. The entry point branches on the
 * form of the reference: a compendium entry is looked up among the database's pack rows and its
 * subtree read from the pack, while an adventure comes from the content registry and its documents
 * file is read whole. Both paths leave file work to the blocking pool. Both report "no such
 * source" as an empty optional inside a successful result, so callers must check the error first
 * and the optional second.
 */
#include "server/sources/source_lookup.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "assets/meta.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/content/registry.hpp"
#include "server/db/sqlite.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/visibility.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"

namespace kestu::server {
namespace {

namespace asio = boost::asio;

// A pack bound to a world counts for that world and its branches only.
bool pack_serves_world(const PackRow& pack, const SourceWorld& world) {
  // Only one step of branch_of is followed, and only upwards: for a world B branched from A, packs
  // bound to A or B count, but A does not see packs bound to B.
  return !pack.world_id || *pack.world_id == world.id || (world.branch_of && *pack.world_id == *world.branch_of);
}

asio::awaitable<ApiResult<std::optional<SourceDocuments>>> find_compendium_source(AppState& state,
                                                                                  const CompendiumRef& ref,
                                                                                  const SourceWorld& world) {
  auto rows_answer = co_await state.db.run([](Database& db) { return list_packs(db); });
  auto rows = CO_TRY(std::move(rows_answer));
  // Rows come in group-then-label order; the first of this world with the Foundry id is the pack.
  const PackRow* pack = nullptr;
  // The pointer kept here refers into rows, so rows must stay alive and unchanged until the label
  // is read at the end.
  for (const PackRow& row : rows) {
    if (pack_serves_world(row, world) && foundry_pack_id(row) == ref.pack) {
      pack = &row;
      break;
    }
  }
  if (!pack) co_return std::optional<SourceDocuments>{};
  auto documents = co_await on_blocking_pool([&] { return read_pack_subtree(state.data, pack->id, ref.document); });
  if (!documents) {
    // A 404 from the pack means the entry is not there, which is an ordinary "none"; other
    // statuses stay errors.
    if (documents.error().status == 404) co_return std::optional<SourceDocuments>{};
    co_return std::unexpected(std::move(documents).error());
  }
  co_return SourceDocuments{pack->label, std::move(*documents)};
}

asio::awaitable<ApiResult<std::optional<SourceDocuments>>> find_adventure_source(AppState& state, const AdventureRef& ref) {
  ContentPackHandle pack;
  {
    // The block releases the lock before the first co_await: a shared_mutex must be unlocked by
    // the thread that locked it, and a coroutine may resume on another.
    std::shared_lock lock(state.content.lock);
    pack = find_content_pack(state.content.registry, ref.pack);
  }
  if (!pack || pack->manifest.type != PackType::adventure || !pack->manifest.adventure)
    co_return std::optional<SourceDocuments>{};
  const std::filesystem::path file = pack->folder / pack->manifest.adventure->documents;
  // Read and parsed on the blocking pool: an adventure may hold thousands of documents.
  auto read = co_await on_blocking_pool([&]() -> ApiResult<std::optional<std::vector<Document>>> {
    // Three outcomes follow: a storage error, success without a text, and success with one.
    auto text = assets::read_whole_file(file);
    if (!text) {
      // Answered as no source, as a missing file is; the GM finds why in the log.
      const ApiError failed = convert_error(std::type_identity<ApiError>{}, text.error());
      log_failure(with_context(failed, "reading " + file.string()), fmt::format("the documents of adventure {}", ref.pack));
      return std::optional<std::vector<Document>>{};
    }
    if (!*text) return std::optional<std::vector<Document>>{};
    auto documents = read_document_list(**text);
    if (!documents) return std::unexpected(api_error(500, fmt::format("{}: {}", ref.pack, documents.error())));
    return std::move(*documents);
  });
  std::optional<std::vector<Document>> documents = CO_TRY(std::move(read));
  if (!documents) co_return std::optional<SourceDocuments>{};
  // All documents are returned and ref.document is not consulted, so a caller that wants the whole
  // adventure can leave it empty.
  co_return SourceDocuments{fmt::format("{} {}", pack->manifest.title, pack->manifest.version), std::move(*documents)};
}

}  // namespace

asio::awaitable<ApiResult<std::optional<SourceDocuments>>> find_document_source(AppState& state, const SourceRef& ref,
                                                                                const SourceWorld& world) {
  if (const auto* adventure = std::get_if<AdventureRef>(&ref)) co_return co_await find_adventure_source(state, *adventure);
  co_return co_await find_compendium_source(state, std::get<CompendiumRef>(ref), world);
}

}  // namespace kestu::server
