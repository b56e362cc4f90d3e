#include "server/sources/source_routes.hpp"

#include <algorithm>
#include <map>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/data_access.hpp"
#include "server/world/world_db.hpp"

// A document changed since its source, as the list names it; a comparison with its source,
// every member of a pair written, an absent side as null.
namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::ChangedDocument, "ChangedDocument", field("id", &T::id), field("kind", &T::kind),
                  field("name", &T::name));
KESTU_JSON_RECORD(kestu::server::SourcePair, "SourcePair", field("current", &T::current), field("source", &T::source),
                  field("baseline", &T::baseline));
KESTU_JSON_RECORD(kestu::server::SourceComparison, "SourceComparison", field("source", &T::source),
                  field("found", &T::found), field("label", &T::label), field("pairs", &T::pairs));
}  // namespace kestu::json

namespace kestu::server {
namespace {

namespace asio = boost::asio;

// The answers of this file, in one place.
constexpr std::string_view text_no_such_document = "no such document";
constexpr std::string_view text_no_source = "this document has no source";
constexpr std::string_view text_no_such_adventure = "no such adventure";

// A pair differs when a side is missing, or the source's data is not the baseline (the world's
// present data when there is none) once bookkeeping is left out.
bool pair_differs(const LiveWorld& world, const SourcePair& pair) {
  if (!pair.current || !pair.source) return true;
  json::Value reference;
  if (pair.baseline) {
    reference = *pair.baseline;
  } else if (const Document* current = find_doc(world, *pair.current)) {
    reference = current->data;
  }
  return !json::equal(comparable_data(pair.source->data), comparable_data(reference));
}

std::string changed_name(const Document& doc) {
  if (auto name = member_text(doc.data, "name")) return std::string(*name);
  return std::string(kind_name(doc.kind));
}

asio::awaitable<http::Reply> document_source(AppState& state, http::Request& request, const Gm& gm) {
  const std::string id(http::capture(request, "id"));
  const Principal payer = signed_in_user(gm.user_id);
  auto compared = co_await compare_with_source(state, payer, gm.world_id, id);
  const SourceComparison comparison = CO_TRY(std::move(compared));
  co_return http::json_text_response(200, write_source_comparison(comparison));
}

asio::awaitable<http::Reply> set_source_baselines(AppState& state, http::Request&, const Gm& gm,
                                                  std::vector<Baseline> baselines) {
  const Principal payer = signed_in_user(gm.user_id);
  auto stored = co_await on_admitted_world(state, payer, gm.world_id, [&](LiveWorld& world) -> ApiResult<void> {
    for (const Baseline& baseline : baselines) {
      const Document* doc = find_doc(world, baseline.id);
      if (!doc || !compendium_source_text(doc->data)) continue;
      TRY(upsert_source_baseline(world.db, baseline.id, baseline.data));
    }
    return {};
  });
  CO_TRY(std::move(stored));
  co_return http::empty_response(204);
}

asio::awaitable<http::Reply> list_changed(AppState& state, http::Request&, const Gm& gm, ChangedQuery query) {
  const Principal payer = signed_in_user(gm.user_id);
  auto changed = co_await changed_from_adventure(state, payer, gm.world_id, query.adventure);
  co_return http::json_text_response(200, write_changed_documents(CO_TRY(std::move(changed))));
}

constexpr GatedRoute source_route_table[] = {
    route<list_changed>("GET", "/api/sources/changed", Gate::gm),
    route<set_source_baselines>("PUT", "/api/sources/baselines", Gate::gm),
    route<document_source>("GET", "/api/sources/{id}", Gate::gm),
};

}  // namespace

asio::awaitable<ApiResult<SourceComparison>> compare_with_source(AppState& state, const Principal& payer,
                                                                 const std::string& world_id,
                                                                 const std::string& id) {
  // A branch shares its document ids with its main world, so any world but the one the gate
  // admitted is no game for this request.
  SourceComparison comparison;
  SourceWorld source_world;
  auto read = co_await on_admitted_world(state, payer, world_id, [&](LiveWorld& world) -> ApiResult<void> {
    const Document* doc = find_doc(world, id);
    if (!doc) return std::unexpected(api_error(404, text_no_such_document));
    auto text = compendium_source_text(doc->data);
    if (!text) return std::unexpected(api_error(404, text_no_source));
    comparison.source = std::string(*text);
    source_world = SourceWorld{world.world.id, world.world.branch_of};
    return {};
  });
  CO_TRY(std::move(read));
  // The lookup takes the server database and reads files: not under the running-world lock.
  const std::optional<SourceRef> ref = parse_source_ref(comparison.source);
  if (!ref) co_return comparison;
  auto looked_up = co_await find_document_source(state, *ref, source_world);
  const std::optional<SourceDocuments> sources = CO_TRY(std::move(looked_up));
  if (!sources) co_return comparison;

  auto paired = co_await on_admitted_world(state, payer, world_id, [&](LiveWorld& world) -> ApiResult<void> {
    const Document* doc = find_doc(world, id);
    if (!doc) return std::unexpected(api_error(404, text_no_such_document));
    comparison.label = sources->label;
    if (auto pairs = pair_with_source(world, *doc, *ref, *sources)) {
      comparison.found = true;
      comparison.pairs = std::move(*pairs);
    }
    return {};
  });
  CO_TRY(std::move(paired));
  co_return comparison;
}

asio::awaitable<ApiResult<std::vector<ChangedDocument>>> changed_from_adventure(AppState& state,
                                                                                const Principal& payer,
                                                                                const std::string& world_id,
                                                                                const std::string& adventure) {
  // Read before the world is locked; an adventure needs no world to be found. Named, not
  // temporaries: g++ 12 destroys temporaries of a co_await's arguments twice.
  const SourceRef whole_adventure = AdventureRef{adventure, {}};
  const SourceWorld any_world{world_id, {}};
  auto looked_up = co_await find_document_source(state, whole_adventure, any_world);
  const std::optional<SourceDocuments> sources = CO_TRY(std::move(looked_up));
  if (!sources) co_return std::unexpected(api_error(404, text_no_such_adventure));
  // The index needs only the adventure: made before the world is locked.
  const SourceIndex index = index_sources(sources->documents);

  co_return co_await on_admitted_world(state, payer, world_id, [&](LiveWorld& world) -> ApiResult<std::vector<ChangedDocument>> {
    return changed_in_world(world, adventure, index);
  });
}

std::vector<ChangedDocument> changed_in_world(LiveWorld& world, std::string_view adventure, const SourceIndex& index) {
  const std::vector<AdventureMark> marks = adventure_marks(world, adventure);
  // The ids of each import run, made once for all the roots of that run.
  std::map<std::optional<std::uint64_t>, IdMap> import_runs;
  std::vector<ChangedDocument> changed;
  for (const AdventureMark& mark : marks) {
    const Document& doc = *mark.doc;
    // Only the tops of imported subtrees: their pairs cover what lies below.
    if (doc.parent) {
      const Document* parent = find_doc(world, *doc.parent);
      if (parent && imported_from_adventure(adventure, parent->data)) continue;
    }
    const SourceRef ref = AdventureRef{std::string(adventure), mark.document};
    auto run = import_runs.find(mark.imported_at);
    if (run == import_runs.end()) run = import_runs.emplace(mark.imported_at, same_import_ids(marks, mark.imported_at)).first;
    auto pairs = pair_with_indexed_source(world, doc, ref, index, &run->second);
    const bool differs = !pairs || std::ranges::any_of(*pairs, [&](const SourcePair& pair) { return pair_differs(world, pair); });
    if (differs) changed.push_back(ChangedDocument{doc.id, doc.kind, changed_name(doc)});
  }
  std::ranges::stable_sort(changed, [](const ChangedDocument& a, const ChangedDocument& b) {
    const std::string_view kind_a = kind_name(a.kind), kind_b = kind_name(b.kind);
    if (kind_a != kind_b) return kind_a < kind_b;
    return a.name < b.name;
  });
  return changed;
}

std::string write_source_comparison(const SourceComparison& comparison) { return json::to_text(comparison); }

std::string write_changed_documents(const std::vector<ChangedDocument>& changed) { return json::to_text(changed); }

asio::awaitable<std::expected<ChangedQuery, http::Response>> RouteInput<ChangedQuery>::read(http::Request& request) {
  auto adventure = http::query_text(request, "adventure");
  if (!adventure) co_return std::unexpected(std::move(adventure).error());
  co_return ChangedQuery{std::move(*adventure)};
}

std::span<const GatedRoute> source_routes() { return source_route_table; }

}  // namespace kestu::server
