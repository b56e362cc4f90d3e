/*
 * Lets a member of the running game upload a picture as the token of an actor. The query names the
 * actor and the body is the picture. The handler asks the live world whether the caller may act
 * for that actor and takes the actor's name, then checks the bytes, stores them as an asset and
 * enters that asset in the token library. A step that fails ends the request with its error, so
 * nothing is stored before both the rights and the picture have passed.
 */
#include "server/assets/token_image.hpp"

#include <string>

#include <fmt/format.h>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "assets/sniff.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/http/query.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"
#include "server/tokens/token_library.hpp"
#include "server/world/access.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_such_actor = "no such actor";
constexpr std::string_view only_own_actors = "you can only make tokens for your own actors";
constexpr std::string_view token_image_too_large = "a token image may be at most 2 MB";
constexpr std::string_view not_a_token_image = "a token image must be a square WebP of at most 1024 px";
constexpr std::uint64_t token_image_max_bytes = http::default_body_limit;
constexpr std::uint32_t token_image_max_side = 1024;

// The id is carried as sent; one that names no actor is answered later by token_actor_name.
struct ActorQuery {
  std::string actor;
};

}  // namespace

// Stands outside the unnamed namespace because a template can only be specialized in a namespace
// that encloses it, and before the route table that uses the handler.
template <>
struct RouteInput<ActorQuery> {
  static boost::asio::awaitable<std::expected<ActorQuery, http::Response>> read(http::Request& request) {
    auto actor = http::query_text(request, "actor");
    if (!actor) co_return std::unexpected(std::move(actor).error());
    co_return ActorQuery{std::move(*actor)};
  }
};

namespace {

// The actor's name when the caller may make its token: GM-level roles for any actor, others
// only as its owners.
ApiResult<std::string> token_actor_name(const LiveWorld& world, const MemberContext& member, std::string_view actor_id) {
  const Document* actor = find_doc(world, actor_id);
  // A document of another kind gets the same 404 as a missing one.
  if (!actor || actor->kind != DocKind::actor) return std::unexpected(api_error(404, no_such_actor));
  if (!is_gm_level(member.role) && base_level(actor->ownership, member.user_id) != AccessLevel::owner)
    return std::unexpected(api_error(403, only_own_actors));
  // An actor without a text under "name" still gets a token, under the fallback name.
  auto name = member_text(actor->data, "name");
  return std::string(name ? *name : unnamed_token_name);
}

// Passes 1024x1024, but not 1025x1025 (too large) or 512x511 (not square). Bytes without readable
// WebP dimensions fail too.
bool is_token_webp(std::string_view bytes) {
  auto size = assets::webp_dimensions(bytes);
  return size && size->width <= token_image_max_side && size->width == size->height;
}

// The stored file's name: slashes would read as folders.
std::string token_file_name(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\\') c = ' ';
  return fmt::format("{} (token).webp", name);
}

boost::asio::awaitable<http::Reply> upload_token_image(AppState& state, http::Request& request,
                                                        const MemberContext& member, ActorQuery query) {
  auto body = co_await http::read_body(request);
  if (!body) co_return std::unexpected(std::move(body).error());
  // The role the gate found holds for its world only: another world may run by now.
  const Principal payer = signed_in_user(member.user_id);
  // The name is copied out as a string because the document may change or go once the world is
  // left.
  auto name = co_await on_admitted_world(state, payer, member.world_id,
                                         [&](LiveWorld& world) { return token_actor_name(world, member, query.actor); });
  if (!name) co_return std::unexpected(std::move(name).error());
  const std::string actor_name = std::move(*name);
  // Checked after the actor, so a caller without rights to it learns that first, whatever the
  // picture is.
  if (body->size() > token_image_max_bytes) co_return std::unexpected(api_error(413, token_image_too_large));
  if (!is_token_webp(*body)) co_return std::unexpected(api_error(422, not_a_token_image));

  // Only the file name loses its slashes; the library below gets the actor's name as it is.
  const std::string file_name = token_file_name(actor_name);
  auto stored = co_await store_on_pool(payer, state.assets, *body, file_name);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // The entry is made from the stored asset, so storing comes first. No folder is given.
  auto added = co_await add_to_token_library(state.db, *stored, actor_name, std::nullopt);
  if (!added) co_return std::unexpected(std::move(added).error());
  std::string out;
  assets::write_asset_info(*stored, out);
  co_return http::json_text_response(200, std::move(out));
}

constexpr GatedRoute token_image_route_table[] = {
    route<upload_token_image>("POST", "/api/assets/token", Gate::member),
};

}  // namespace

std::span<const GatedRoute> token_image_routes() { return token_image_route_table; }

}  // namespace kestu::server
