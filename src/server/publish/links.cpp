/*
 * Lets a GM list, create, delete and rotate the publish links of their own world. The world id
 * comes from the `Gm` value and not from the request, and a token from the path is looked up
 * together with it before anything changes. Each change does its checks and its write in one
 * database call, so no other database work comes between them. Failures leave through `TRY` inside
 * that call and through `CO_TRY` in the coroutine, and links are written as JSON by one shared
 * writer.
 */
#include "server/publish/links.hpp"

#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/state/app_state.hpp"
#include "server/world/reader.hpp"
#include "shared/unicode.hpp"

// A publish link as the link answers show it: every column.
namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::PublishLinkRow, "PublishLinkRow", field("token", &T::token),
                  field("world_id", &T::world_id), field("label", &T::label), field("reader", &T::reader),
                  field("maps", &T::maps), field("timelines", &T::timelines), field("graph", &T::graph),
                  field("created", &T::created));
}  // namespace kestu::json

namespace kestu::server {

namespace {

// The upper bound is spelled out in this text, so it has to change together with
// `max_link_label_chars`.
constexpr std::string_view bad_label = "the label must be 1–100 characters";
constexpr std::string_view no_such_member = "no such member";
constexpr std::string_view no_gm_view = "a link can't show the GM's view";

std::string link_text(const PublishLinkRow& link) {
  std::string out;
  json::Writer writer{out};
  write_publish_link(writer, link);
  return out;
}

// The link of `world_id` with that token; 404 `link_gone` for none or another world's.
ApiResult<PublishLinkRow> link_of_world(Database& db, std::string_view world_id, std::string_view token) {
  auto found = TRY(publish_link_by_token(db, token));
  // A link of another world gets the same answer as no link, so a GM can't find out whether a
  // foreign token exists.
  if (!found || found->world_id != world_id) return std::unexpected(api_error(404, link_gone));
  return std::move(*found);
}

}  // namespace

void write_publish_link(json::Writer& writer, const PublishLinkRow& link) { json::write(writer, link); }

ApiResult<std::string> checked_link_label(std::string_view label) {
  // Trimmed before counting, so a label of blanks has length 0 and is refused, and outer blanks
  // don't use up the limit. The count is in Unicode scalars, not bytes: `é` as one code point
  // counts 1, though it takes two bytes in UTF-8.
  std::string_view trimmed = shared::trim_white_space(label);
  std::size_t length = shared::count_scalars(trimmed);
  if (length < 1 || length > max_link_label_chars) return std::unexpected(api_error(400, bad_label));
  return std::string(trimmed);
}

boost::asio::awaitable<http::Reply> list_publish_links(AppState& state, http::Request&, const Gm& gm) {
  auto links_answer = co_await state.db.run([&](Database& db) { return publish_links_of_world(db, gm.world_id); });
  auto links = CO_TRY(std::move(links_answer));
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const PublishLinkRow& link : links) write_publish_link(writer, link);
  writer.end_array();
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> create_publish_link(AppState& state, http::Request&, const Gm& gm,
                                                        NewLink wanted) {
  std::string label = CO_TRY(checked_link_label(wanted.label));
  // The membership seen by the check is the one at the moment of storing.
  auto stored = co_await state.db.run([&](Database& db) -> ApiResult<PublishLinkRow> {
    // A link for everyone names no member, so there is no role to look up. Otherwise the reader
    // must belong to this world and be below GM level.
    if (wanted.reader != everyone_reader) {
      auto role = TRY(member_role(db, gm.world_id, wanted.reader));
      if (!role) return std::unexpected(api_error(400, no_such_member));
      if (is_gm_level(*role)) return std::unexpected(api_error(400, no_gm_view));
    }
    // The token is made only after the checks have passed. The label is moved out of the
    // coroutine's variable, so this function can run only once.
    PublishLinkRow link{TRY(new_hex_token()), gm.world_id, std::move(label), wanted.reader, wanted.maps,
                        wanted.timelines, wanted.graph, unix_now()};
    TRY(insert_publish_link(db, link));
    return link;
  });
  PublishLinkRow link = CO_TRY(std::move(stored));
  co_return http::json_text_response(200, link_text(link));
}

boost::asio::awaitable<http::Reply> delete_publish_link(AppState& state, http::Request& request,
                                                        const Gm& gm) {
  const std::string token(http::capture(request, "token"));
  // Look-up and deletion under one hold, as the rotation does: a link rotated meanwhile is
  // not answered as deleted while it lives on under its new token.
  auto deleted = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    // Called only for its check: the deletion below goes by token alone and would not notice that
    // the link belongs to another world.
    TRY(link_of_world(db, gm.world_id, token));
    TRY(delete_publish_link_row(db, token));
    return {};
  });
  CO_TRY(std::move(deleted));
  co_return http::empty_response(200);
}

boost::asio::awaitable<http::Reply> rotate_publish_link(AppState& state, http::Request& request,
                                                        const Gm& gm) {
  const std::string token(http::capture(request, "token"));
  // Look-up and update under one hold: a link revoked meanwhile never gets a token that leads
  // nowhere.
  auto rotated = co_await state.db.run([&](Database& db) -> ApiResult<PublishLinkRow> {
    PublishLinkRow link = TRY(link_of_world(db, gm.world_id, token));
    // An optional hook that runs between look-up and update, with the database in hand; when it is
    // unset, nothing happens.
    if (after_rotation_lookup) after_rotation_lookup(db, token);
    link.token = TRY(new_hex_token());
    // The row is still found by the old `token`; `link` already carries the new one for the
    // answer. If no row was changed, the link is gone and the new token is not handed out.
    auto rotated = TRY(rotate_publish_token(db, token, link.token));
    if (!rotated) return std::unexpected(api_error(404, link_gone));
    return link;
  });
  PublishLinkRow link = CO_TRY(std::move(rotated));
  co_return http::json_text_response(200, link_text(link));
}

}  // namespace kestu::server
