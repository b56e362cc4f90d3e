/*
 * Answers the HTTP requests about compendium packs: listing and browsing them, reading a pack's
 * index or entries, deleting a pack, and getting or setting the running world's choice of packs.
 * The route table at the end ties each path to its handler and gate. Handlers that read one pack
 * first ask open_pack whether the member's role may see it, then read the pack file on the
 * blocking pool; work on the server database alone goes through state.db.run. Where locks nest,
 * pack_write_lock is taken before the database, and the database before live_mutex.
 */
#include "server/packs/packs_api.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/server_db.hpp"
#include "server/http/json_body.hpp"
#include "server/http/query.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/packs/visibility.hpp"
#include "server/richtext/redact.hpp"
#include "server/systems/world_content.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

namespace {

// The answers' own texts.
constexpr std::string_view only_gm_text = "only a GM can change the world's content";
constexpr std::string_view no_ruleset_text = "that system has no such ruleset";
constexpr std::string_view builtin_text = "built-in compendiums come with Kestu and can't be removed";
constexpr std::string_view built_system_text =
    "a built system's packs are part of it: change them in the Divide Zoravuz";


// ASCII letters, digits, dot and underscore, whatever the locale. A path such as "a-b" or "a[0]"
// is therefore refused as a bad field.
bool field_path_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// The value at a dotted path through objects; null when a member is missing or a value on the
// way is no object.
json::Value value_at(const json::Value& data, std::string_view path) {
  // Walks by pointer and copies just the value it ends on. For "system.details.cr" it looks up
  // "system", then "details", then "cr". Arrays aren't entered, so "items.0" gives null, and an
  // empty segment is looked up as a member with an empty name.
  const json::Value* at = &data;
  while (true) {
    const auto dot = path.find('.');
    // Without a further dot, the npos length takes the whole rest of the path as the last segment.
    const std::string segment(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto found = at->find(segment);
    if (found == at->end()) return nullptr;
    at = &*found;
    if (dot == std::string_view::npos) return *at;
    path.remove_prefix(dot + 1);
  }
}

// The handle is null when the world's system isn't installed, and callers then pass a null
// manifest on. They keep the handle in a local for as long as they use a pointer to its manifest.
GameSystemHandle world_system(AppState& state, const WorldRow& world) {
  return find_game_system(state.systems, world.system);
}

// Shared by the GET and the PUT of the world's content, so a client reads the same shape after a
// change as before it.
std::string pack_offer_text(const WorldPackOffer& offer) {
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("ruleset");
  writer.string_or_null(offer.ruleset);
  writer.key("legacy");
  writer.boolean(offer.legacy);
  writer.key("packs");
  write_pack_choices(writer, offer.packs);
  writer.end_object();
  return out;
}

// Exact comparison: a ruleset differing in case is another ruleset.
bool has_ruleset(const Manifest& manifest, const std::string& id) {
  for (const auto& ruleset : manifest.rulesets)
    if (ruleset.id == id) return true;
  return false;
}

// Keeps the patch's choices for the packs the world is offered, stores them in the world's row
// and in the running world's copy, and answers the offer they make. Runs with the server
// database held; takes the running world inside it.
ApiResult<WorldPackOffer> store_world_content(AppState& state, Database& db, WorldRow world,
                                              const ContentPatch& patch) {
  GameSystemHandle system = world_system(state, world);
  const Manifest* manifest = system ? &system->manifest : nullptr;
  // Any ruleset passes while the world's system is not installed.
  if (patch.ruleset && manifest && !has_ruleset(*manifest, *patch.ruleset))
    return std::unexpected(api_error(400, no_ruleset_text));
  auto rows = TRY(list_packs(db));
  std::unordered_set<std::string> offered;
  for (const auto& row : rows)
    if (pack_fits_world(row, world)) offered.insert(row.id);
  // The patch replaces the stored content as a whole: a pack it doesn't list loses its stored
  // choice, and a patch without a ruleset clears the ruleset.
  WorldContent content{patch.ruleset, {}};
  for (const auto& chosen : patch.packs)
    if (offered.contains(chosen.first)) content.packs.insert(chosen);  // anything else is dropped unsaid
  // Stored before the running copy is touched, so a database failure returns here with both
  // unchanged.
  TRY(set_world_content(db, world.id, content));
  {
    auto live = state.live_mutex.lock_blocking();
    // The world may have been stopped or switched since the caller read its row, so the id is
    // compared before the copy is replaced.
    if (state.live && state.live->world.id == world.id) state.live->world.content = content;
  }
  // world_packs works from this row, so it needs the new choices. The move has to follow the two
  // uses of content above.
  world.content = std::move(content);
  return world_packs(db, manifest, world);
}

boost::asio::awaitable<http::Reply> list_all_packs(AppState& state, http::Request&, const Admin&) {
  auto rows = co_await state.db.run([](Database& db) { return list_packs(db); });
  if (!rows) co_return http::error_response(db_error(std::move(rows).error()));
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& row : *rows) write_pack_row(writer, row);
  writer.end_array();
  co_return http::json_text_response(200, std::move(out));
}

// Lists the packs that the running world offers, with what players may do with each. A pack
// without a choice is left out for everyone. One whose browse is off is hidden from players but
// still listed for GM-level members, with browse written as false.
boost::asio::awaitable<http::Reply> browse_packs(AppState& state, http::Request&, const MemberContext& member) {
  auto running = co_await running_world_row(state);
  if (!running) co_return http::error_response(running.error());
  const WorldRow& world = *running;
  GameSystemHandle system = world_system(state, world);
  auto rows = co_await state.db.run([](Database& db) { return list_packs(db); });
  if (!rows) co_return http::error_response(db_error(std::move(rows).error()));
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& row : *rows) {
    auto choice = effective_pack_choice(system ? &system->manifest : nullptr, world, row);
    if (!choice || (!choice->browse && !is_gm_level(member.role))) continue;
    writer.begin_object();
    // Writes the row's members without braces, so browse and take land in the same object.
    pack_row_value(writer, row);
    writer.key("browse");
    writer.boolean(choice->browse);
    writer.key("take");
    writer.boolean(choice->take);
    writer.end_object();
  }
  writer.end_array();
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> pack_index(AppState& state, http::Request& request, const MemberContext& member,
                                               PackIndexQuery query) {
  const std::string id(http::capture(request, "id"));
  // This is the access check; the opened result isn't used further, and pack_index_text opens the
  // file itself by id.
  auto opened = co_await open_pack(state, member.role, id);
  if (!opened) co_return http::error_response(opened.error());
  // The lambda may refer to the locals because this coroutine waits for it, which keeps them alive
  // until it is done.
  auto text = co_await on_blocking_pool([&] { return pack_index_text(state.data, id, query); });
  if (!text) co_return http::error_response(text.error());
  co_return http::json_text_response(200, std::move(*text));
}

boost::asio::awaitable<http::Reply> pack_entry(AppState& state, http::Request& request, const MemberContext& member) {
  const std::string id(http::capture(request, "id"));
  const std::string entry(http::capture(request, "entry"));
  auto opened = co_await open_pack(state, member.role, id);
  if (!opened) co_return http::error_response(opened.error());
  auto docs = co_await on_blocking_pool([&] { return read_pack_subtree(state.data, id, entry); });
  if (!docs) co_return http::error_response(docs.error());
  std::vector<Document>& shown = *docs;
  // GM-level members get the documents as stored. For others each one is replaced by its redacted
  // form, and an empty result from redact_for_user leaves the document as it is.
  if (!is_gm_level(member.role)) {
    // A reader with no state of its own: owns nothing, has revealed and decoded nothing.
    ViewContext reader;
    reader.redact = true;
    for (auto& doc : shown)
      if (auto redacted = redact_for_user(doc, reader)) doc = std::move(*redacted);
  }
  std::string out;
  write_document_list(out, shown);
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> delete_compendium(AppState& state, http::Request& request, const Admin&) {
  const std::string id(http::capture(request, "id"));
  auto removed = co_await on_blocking_pool([&]() -> ApiResult<void> {
    // Taken before the database and held until the lambda returns, so publish_pack can't write
    // this pack's file or row between the steps below.
    std::lock_guard writing(state.pack_write_lock);
    auto held = state.db.hold();
    auto row = TRY(pack_by_id(held.connection, id));
    if (!row) return std::unexpected(api_error(404, "no such compendium"));
    // The origin is told by the start of the source text: "Built-in · SRD 5.1 / 5.2 · …" is
    // refused here, while "Foundry: mine" passes both checks. A refusal comes before the
    // transaction begins, so nothing has changed.
    if (row->source.starts_with("Built-in")) return std::unexpected(api_error(403, builtin_text));
    if (row->source.starts_with("Built system")) return std::unexpected(api_error(403, built_system_text));
    // The row goes only once the file is gone: a file that cannot be removed keeps both.
    auto transaction = TRY(begin_transaction(held.connection, TransactionKind::immediate));
    TRY(delete_pack_row(held.connection, id));
    std::error_code error;
    std::filesystem::remove(pack_file_path(state.data, id), error);  // a missing file is no error
    if (error) return std::unexpected(io_error(error));
    TRY(commit(transaction));
    return {};
  });
  // The lambda has returned by now and let go of the pack-writer lock and the database, which the
  // install below needs for itself.
  if (!removed) co_return http::error_response(removed.error());
  // A built-in compendium whose id the removed pack had taken comes back.
  co_await on_blocking_pool([&] { install_builtin_packs(state); });
  co_return http::empty_response(204);
}

boost::asio::awaitable<http::Reply> get_world_content(AppState& state, http::Request&, const GmOrAssistant&) {
  auto world = co_await running_world_row(state);
  if (!world) co_return http::error_response(world.error());
  GameSystemHandle system = world_system(state, *world);
  // world_packs already gives an API error, so it is passed on unchanged, unlike the plain
  // listings, whose database errors go through db_error first.
  auto offer = co_await state.db.run(
      [&](Database& db) { return world_packs(db, system ? &system->manifest : nullptr, *world); });
  if (!offer) co_return http::error_response(offer.error());
  co_return http::json_text_response(200, pack_offer_text(*offer));
}

boost::asio::awaitable<http::Reply> update_world_content(AppState& state, http::Request&, const GmOrAssistant&,
                                                         ContentPatch patch) {
  auto world = co_await running_world_row(state);
  if (!world) co_return http::error_response(world.error());
  // The world row is passed by value: store_world_content puts the new choices into its own copy
  // to work out the answer.
  auto offer = co_await state.db.run([&](Database& db) { return store_world_content(state, db, *world, patch); });
  if (!offer) co_return http::error_response(offer.error());
  co_return http::json_text_response(200, pack_offer_text(*offer));
}

// The names in braces are the ones that handlers pass to http::capture, so renaming {id} or
// {entry} means changing the handlers as well. The two world routes bring their own refusal text.
constexpr GatedRoute pack_route_table[] = {
    route<list_all_packs>("GET", "/api/packs/all", Gate::admin),
    route<browse_packs>("GET", "/api/packs", Gate::member),
    route<pack_index>("GET", "/api/packs/{id}/index", Gate::member),
    route<pack_entry>("GET", "/api/packs/{id}/entries/{entry}", Gate::member),
    route<delete_compendium>("DELETE", "/api/packs/{id}", Gate::admin),
    route<get_world_content>("GET", "/api/world/content", {Gate::gm_or_assistant, only_gm_text}),
    route<update_world_content>("PUT", "/api/world/content", {Gate::gm_or_assistant, only_gm_text}, Rights::after_input),
};

}  // namespace

void write_pack_row(json::Writer& writer, const PackRow& pack) {
  writer.begin_object();
  pack_row_value(writer, pack);
  writer.end_object();
}

// Builds the index as one JSON array, in the order for_each_index_entry gives the entries. It
// reads a pack file, so run it on the blocking pool. The query is checked before the file is
// opened, so bad fields give 400 whatever state the pack is in.
ApiResult<std::string> pack_index_text(const std::filesystem::path& data, std::string_view pack_id,
                                       const PackIndexQuery& query) {
  const std::vector<std::string> types = split_type_list(query.type);
  const std::vector<std::string> paths = split_type_list(query.fields);
  // Counted before duplicates are dropped: the same path given twice counts as two.
  if (paths.size() > max_index_fields) return std::unexpected(api_error(400, "bad fields"));
  for (const auto& path : paths)
    if (!std::all_of(path.begin(), path.end(), field_path_character)) return std::unexpected(api_error(400, "bad fields"));
  // A set, so that a repeated path doesn't write the same key twice into the fields object.
  const std::set<std::string> distinct_paths(paths.begin(), paths.end());  // byte order

  Database db = TRY(open_pack_file(data, pack_id));
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  auto written = for_each_index_entry(db, query.embedded, [&](const PackEntryRow& entry) -> DbResult<void> {
    // An empty list lets every entry through. With a filter, an entry without a type is skipped,
    // and types are compared exactly, case included.
    if (!types.empty() && (!entry.type || std::find(types.begin(), types.end(), *entry.type) == types.end())) return {};
    writer.begin_object();
    writer.key("id");
    writer.string(entry.id);
    writer.key("kind");
    // Entries stored as "journal" are called "entry" in the answer; other kinds keep their stored
    // name.
    writer.string(entry.kind == "journal" ? std::string_view("entry") : std::string_view(entry.kind));
    writer.key("type");
    writer.string_or_null(entry.type);
    writer.key("name");
    writer.string(entry.name);
    writer.key("img");
    writer.string_or_null(entry.img);
    writer.key("folder");
    writer.string_or_null(entry.folder);
    // The parent key is left out for a top-level entry, whereas a missing type, img or folder is
    // written as null.
    if (entry.parent) {
      writer.key("parent");
      writer.string(*entry.parent);
    }
    // An entry's data is parsed only when fields were asked for, which spares a plain index that
    // cost.
    if (!distinct_paths.empty()) {
      auto parsed = json::parse(entry.data);
      const json::Value entry_data = parsed ? std::move(*parsed) : json::Value();  // not JSON: every path is null
      writer.key("fields");
      writer.begin_object();
      for (const auto& path : distinct_paths) {
        // The whole dotted path is the key, so the result is flat: asking for "system.cr" gives
        // {"system.cr": 5}, not nested objects.
        writer.key(path);
        writer.value(value_at(entry_data, path));
      }
      writer.end_object();
    }
    writer.end_object();
    return {};
  });
  // A read that fails partway returns its error here, and the unfinished text is dropped.
  TRY(std::move(written));
  writer.end_array();
  return out;
}

// Reads the three query parameters in turn and answers with the first one that is malformed. A
// missing embedded counts as false; a missing type or fields stays unset.
boost::asio::awaitable<std::expected<PackIndexQuery, http::Response>> RouteInput<PackIndexQuery>::read(
    http::Request& request) {
  auto embedded = http::query_optional_bool(request, "embedded");
  if (!embedded) co_return std::unexpected(std::move(embedded).error());
  auto type = http::query_optional_text(request, "type");
  if (!type) co_return std::unexpected(std::move(type).error());
  auto fields = http::query_optional_text(request, "fields");
  if (!fields) co_return std::unexpected(std::move(fields).error());
  co_return PackIndexQuery{embedded->value_or(false), std::move(*type), std::move(*fields)};
}

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const GatedRoute> pack_routes() { return pack_route_table; }

}  // namespace kestu::server
