#pragma once
// The GM's source routes: how a document stands against the compendium entry or adventure
// document it came from, replacing baselines, and the documents an adventure's present
// version no longer matches.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "server/core/principal.hpp"
#include "server/accounts/gated_route.hpp"
#include "server/sources/pairing.hpp"

namespace kestu::server {

struct SourceComparison {
  std::string source;  // the document's source text
  bool found = false;
  std::string label;
  std::vector<SourcePair> pairs;
};

// One element of PUT /api/sources/baselines.
struct Baseline {
  std::string id;
  json::Value data;
};

// The query of GET /api/sources/changed.
struct ChangedQuery {
  std::string adventure;
};
template <>
struct RouteInput<ChangedQuery> {
  static boost::asio::awaitable<std::expected<ChangedQuery, http::Response>> read(http::Request& request);
};

struct ChangedDocument {
  std::string id;
  DocKind kind = DocKind::scene;
  std::string name;
};

// The document `id` of the world the GM gate admitted (`world_id`) against its source; the
// world thread's part is charged to `payer`.
boost::asio::awaitable<ApiResult<SourceComparison>> compare_with_source(AppState& state, const Principal& payer,
                                                                        const std::string& world_id,
                                                                        const std::string& id);

// The tops of the subtrees imported from `adventure` that its present documents no longer
// match, by kind name, then name; the world thread's part is charged to `payer`.
boost::asio::awaitable<ApiResult<std::vector<ChangedDocument>>> changed_from_adventure(AppState& state,
                                                                                       const Principal& payer,
                                                                                       const std::string& world_id,
                                                                                       const std::string& adventure);

// The change list's work under the running-world lock, against the adventure's indexed documents.
std::vector<ChangedDocument> changed_in_world(LiveWorld& world, std::string_view adventure, const SourceIndex& index);

std::string write_source_comparison(const SourceComparison& comparison);
std::string write_changed_documents(const std::vector<ChangedDocument>& changed);

std::span<const GatedRoute> source_routes();

}  // namespace kestu::server

template <>
struct kestu::json::Record<kestu::server::Baseline> {
  using T = kestu::server::Baseline;
  static constexpr std::string_view name = "Baseline";
  static constexpr auto fields = std::make_tuple(json::required("id", &T::id), json::required("data", &T::data));
};
