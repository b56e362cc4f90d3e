/*
 * Serves the token library: a tree of folders and the images and 3D models filed in it. Members of
 * the running game may list it; changes are for the GM. The handlers turn a request into plain
 * values first, then check and change the rows inside one state.db.run call, so that what was
 * checked still holds when the row is written. Reading asset descriptions goes to the blocking
 * pool, outside that call. Errors travel back as ready answers through TRY inside the database
 * work and CO_TRY or an explicit return in the coroutines.
 */
#include "server/assets/token_routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "assets/meta.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/assets/asset_routes.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/random_ids.hpp"
#include "server/http/client_address.hpp"
#include "server/state/app_state.hpp"
#include "server/tokens/token_library.hpp"
#include "server/tokens/token_rows.hpp"

namespace kestu::server {

namespace {

// The texts of these routes.
constexpr std::string_view folder_needs_name = "a folder needs a name";
constexpr std::string_view no_such_folder = "no such folder";
constexpr std::string_view no_such_token = "no such token";
constexpr std::string_view folder_inside_itself = "a folder can't go inside itself";
constexpr std::string_view not_an_asset_ref = "not an asset: reference";
constexpr std::string_view no_such_file = "no such file";
constexpr std::string_view not_token_media = "only images and 3D models can be tokens";

// The id of a new folder: 16 lower-case hexadecimal digits.
constexpr std::size_t folder_id_length = 16;

// An absent or empty parent puts the new folder at the top level.
struct FolderBody {
  std::string name;
  std::optional<std::string> parent;
};

// ref names a stored asset in its "asset:" form. An absent or empty folder files the token at the
// top level.
struct AddBody {
  std::string ref;
  std::optional<std::string> name;
  std::optional<std::string> folder;
};

// A PATCH body: any JSON value; only an object asks for changes.
struct ChangeBody {
  json::Value value;
};

// One token as the client sees it: its library row joined with what the asset's description adds.
// thumbnail, width and height stay unset when no description can be read. The handler fills this
// by position, so the order of the fields matters.
struct TokenListEntry {
  std::string hash;
  std::string ext;
  std::string name;
  std::string kind;
  std::optional<std::string> folder;
  std::int64_t added = 0;
  std::string ref;
  std::optional<std::string> thumbnail;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

struct TokenListing {
  std::vector<TokenFolder> folders;
  std::vector<TokenListEntry> tokens;
};

// Tells the client what the library reported for the request; the status is 200 for true and false
// alike.
struct AddAnswer {
  bool added = false;
};

}  // namespace

// Reads the body as a bare JSON value instead of a record, so that the handlers can tell a key
// that is absent (leave it alone) from one that is null (move to the top level).
template <>
struct RouteInput<ChangeBody> {
  static boost::asio::awaitable<std::expected<ChangeBody, http::Response>> read(http::Request& request) {
    auto value = co_await http::read_json_value(request);
    if (!value) co_return std::unexpected(std::move(value).error());
    co_return ChangeBody{std::move(*value)};
  }
};

}  // namespace kestu::server

// The Record specializations tie JSON keys to struct members. They must come before the first code
// that reads or writes these types, and outside the unnamed namespace, though they name types from
// it.
template <>
struct kestu::json::Record<kestu::server::FolderBody> {
  using T = kestu::server::FolderBody;
  static constexpr std::string_view name = "FolderBody";
  static constexpr auto fields = std::make_tuple(json::required("name", &T::name), json::field("parent", &T::parent));
};
template <>
struct kestu::json::Record<kestu::server::AddBody> {
  using T = kestu::server::AddBody;
  static constexpr std::string_view name = "AddBody";
  static constexpr auto fields = std::make_tuple(json::required("ref", &T::ref), json::field("name", &T::name),
                                                 json::field("folder", &T::folder));
};
template <>
struct kestu::json::Record<kestu::server::TokenFolder> {
  using T = kestu::server::TokenFolder;
  static constexpr std::string_view name = "TokenFolder";
  static constexpr auto fields = std::make_tuple(json::field("id", &T::id), json::field("name", &T::name),
                                                 json::field("parent", &T::parent));
};
template <>
struct kestu::json::Record<kestu::server::TokenListEntry> {
  using T = kestu::server::TokenListEntry;
  static constexpr std::string_view name = "TokenListEntry";
  static constexpr auto fields = std::make_tuple(
      json::field("hash", &T::hash), json::field("ext", &T::ext), json::field("name", &T::name),
      json::field("kind", &T::kind), json::field("folder", &T::folder), json::field("added", &T::added),
      json::field("ref", &T::ref), json::field("thumbnail", &T::thumbnail), json::field("width", &T::width),
      json::field("height", &T::height));
};
template <>
struct kestu::json::Record<kestu::server::TokenListing> {
  using T = kestu::server::TokenListing;
  static constexpr std::string_view name = "TokenListing";
  static constexpr auto fields = std::make_tuple(json::field("folders", &T::folders), json::field("tokens", &T::tokens));
};
template <>
struct kestu::json::Record<kestu::server::AddAnswer> {
  using T = kestu::server::AddAnswer;
  static constexpr std::string_view name = "AddAnswer";
  static constexpr auto fields = std::make_tuple(json::field("added", &T::added));
};

namespace kestu::server {

namespace {

// A requested move: none when the body leaves it alone; a target (the top level for null or
// the empty text) otherwise. Values of other types leave it alone too.
std::optional<FolderTarget> requested_move(const json::Value& body, std::string_view key) {
  // The result has two layers: the outer optional says whether a move was asked for, and the
  // target's own optional says which folder, empty for the top level. So {} gives none, {"parent":
  // null} and {"parent": ""} give an empty target, {"parent": "ab"} gives "ab", and {"parent": 5}
  // gives none.
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(std::string(key));
  if (found == body.end()) return std::nullopt;
  if (found->is_null()) return FolderTarget{};
  if (!found->is_string()) return std::nullopt;
  const std::string& id = found->get_ref<const std::string&>();
  if (id.empty()) return FolderTarget{};
  return FolderTarget{id};
}

// A requested new name: a string whose tidied form is not empty.
std::optional<std::string> requested_name(const json::Value& body) {
  // A name that is missing, of another type or empty once tidied is ignored rather than refused,
  // so the rest of the body still takes effect.
  if (!body.is_object()) return std::nullopt;
  auto found = body.find("name");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  std::string name = tidy_token_name(found->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  return name;
}

// 404 "no such folder" unless the folder exists: every placement by the GM names one that does.
ApiResult<void> require_token_folder(Database& db, std::string_view id) {
  // Call it inside the same state.db.run as the write that relies on it; otherwise the folder
  // could be deleted in between.
  auto folders = TRY(list_token_folders(db));
  if (!has_token_folder(folders, id)) return std::unexpected(api_error(404, no_such_folder));
  return {};
}

// ---------------------------------------------------------------------------------------
// GET /api/tokens

boost::asio::awaitable<http::Reply> list_token_library(AppState& state, http::Request& request,
                                                        const MemberContext&) {
  struct Rows {
    std::vector<TokenFolder> folders;
    std::vector<TokenArt> art;
  };
  // Both tables at one moment, under one hold of the lock.
  auto rows = co_await state.db.run([](Database& db) -> ApiResult<Rows> {
    auto folders = TRY(list_token_folders(db));
    auto art = TRY(list_token_art(db));
    return Rows{std::move(folders), std::move(art)};
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());

  // The pictures' descriptions are read after the lock is let go.
  const assets::AssetStore& store = state.assets;
  // The pool work moves the folders out of these rows, so they must not be read again afterwards.
  // The coroutine's frame keeps them alive while it waits.
  Rows& found = *rows;
  const Principal payer = http::caller(request);
  std::string text = co_await on_blocking_pool(payer, [&] {
    TokenListing listing;
    listing.folders = std::move(found.folders);
    listing.tokens.reserve(found.art.size());
    for (TokenArt& art : found.art) {
      // The reference is built from the row alone, as "asset:", the hash, a dot and the extension,
      // so it is there even without a description.
      TokenListEntry entry{art.hash, art.ext, art.name, art.kind, art.folder, art.added,
                           "asset:" + art.hash + "." + art.ext, std::nullopt, std::nullopt, std::nullopt};
      if (auto hash = assets::parse_content_hash(std::string_view(art.hash))) {
        // Two things are tested: that the read worked and that it found a description. Either
        // failure leaves the token in the list without thumbnail and size, so one bad asset does
        // not cost the client the whole library.
        if (auto meta = assets::load_asset_meta(store, *hash); meta && *meta) {
          entry.thumbnail = (*meta)->thumbnail;
          entry.width = (*meta)->width;
          entry.height = (*meta)->height;
        }
      }
      listing.tokens.push_back(std::move(entry));
    }
    // The text is made here as well, so a long list is turned into JSON on the pool too.
    return json::to_text(listing);
  });
  co_return http::json_text_response(200, std::move(text));
}

// ---------------------------------------------------------------------------------------
// Folders

boost::asio::awaitable<http::Reply> create_token_folder(AppState& state, http::Request&, const Gm&,
                                                        FolderBody body) {
  // Unlike in a PATCH, where an empty name is ignored, a new folder can't do without one, so a
  // name that tidies to nothing is a 400.
  std::string name = tidy_token_name(body.name);
  if (name.empty()) co_return std::unexpected(api_error(400, folder_needs_name));
  std::optional<std::string> parent = body.parent && !body.parent->empty() ? body.parent : std::nullopt;
  // The parent's check and the insert share one run, so the parent can't disappear between them.
  auto created = co_await state.db.run([&](Database& db) -> ApiResult<TokenFolder> {
    if (parent) TRY(require_token_folder(db, *parent));
    // Only the first 16 digits of the random token are kept.
    std::string id = TRY(new_hex_token()).substr(0, folder_id_length);
    TokenFolder folder{std::move(id), name, parent};
    TRY(insert_token_folder(db, folder));
    // The folder goes back whole, so the client learns the new id and the tidied name.
    return folder;
  });
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return http::json_text_response(200, json::to_text(*created));
}

// Renames a folder, moves it or does both. The whole folder list is read first, because the check
// for loops has to follow parents through it.
boost::asio::awaitable<http::Reply> update_token_folder(AppState& state, http::Request& request, const Gm&,
                                                        ChangeBody body) {
  std::string id(http::capture(request, "id"));
  std::optional<std::string> name = requested_name(body.value);
  std::optional<FolderTarget> parent = requested_move(body.value, "parent");
  auto updated = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto folders = TRY(list_token_folders(db));
    // A move to the top level has no target folder and skips both checks: it can't name a missing
    // folder or form a loop.
    if (parent && parent->folder) {
      if (!has_token_folder(folders, *parent->folder)) return std::unexpected(api_error(404, no_such_folder));
      // Asks whether the new parent lies within the folder being moved. With B inside A, moving A
      // into B is a 409: the two would hold each other and neither would be reached from the top
      // level.
      if (folder_is_inside(folders, *parent->folder, id)) return std::unexpected(api_error(409, folder_inside_itself));
    }
    // A body that asks for nothing is done at once for a folder that exists.
    if (!name && !parent) {
      if (!has_token_folder(folders, id)) return std::unexpected(api_error(404, no_such_folder));
      return {};
    }
    auto changed = TRY(update_token_folder_row(db, id, name, parent));
    // No row changed means that the id names no folder. This is where an unknown folder is found
    // when the body does ask for a change.
    if (!changed) return std::unexpected(api_error(404, no_such_folder));
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated).error());
  co_return http::empty_response(204);
}

boost::asio::awaitable<http::Reply> delete_token_folder(AppState& state, http::Request& request, const Gm&) {
  std::string id(http::capture(request, "id"));
  // The run's own failure and the false result are kept apart: CO_TRY passes the first on as it
  // is, and false becomes the 404.
  auto deleted_answer = co_await state.db.run([&](Database& db) { return delete_token_folder_rows(db, id); });
  auto deleted = CO_TRY(std::move(deleted_answer));
  if (!deleted) co_return std::unexpected(api_error(404, no_such_folder));
  co_return http::empty_response(204);
}

// ---------------------------------------------------------------------------------------
// Art

boost::asio::awaitable<http::Reply> add_token_art(AppState& state, http::Request& request, const Gm&, AddBody body) {
  // Gives the content hash first. A text that is not in the reference form is refused here, before
  // any disk or database work.
  auto ref = parse_asset_ref(body.ref);
  if (!ref) co_return std::unexpected(api_error(400, not_an_asset_ref));
  const assets::AssetStore& store = state.assets;
  // Refers into ref, which lives in the coroutine's frame and so outlasts the pool work below.
  const assets::ContentHash& hash = ref->first;
  const Principal payer = http::caller(request);
  auto loaded = co_await on_blocking_pool(payer, [&] { return assets::load_asset_meta(store, hash); });
  // The first layer is a failed read, passed on as its own error; the second is an asset without a
  // description, answered as a missing file.
  auto meta = CO_TRY(std::move(loaded));
  if (!meta) co_return std::unexpected(api_error(404, no_such_file));
  // Decided by the media type in the asset's description, not by the extension the client wrote in
  // the reference.
  if (!token_medium(meta->mime)) co_return std::unexpected(api_error(422, not_token_media));
  std::optional<std::string> folder = body.folder && !body.folder->empty() ? body.folder : std::nullopt;

  const assets::AssetMeta& asset = *meta;
  // The folder is checked first, so a request that names an unknown one leaves no entry behind.
  auto added = co_await state.db.run([&](Database& db) -> ApiResult<bool> {
    if (folder) TRY(require_token_folder(db, *folder));
    return TRY(token_library_entry(db, asset, body.name, folder));
  });
  if (!added) co_return std::unexpected(std::move(added).error());
  co_return http::json_text_response(200, json::to_text(AddAnswer{*added}));
}

// Renames a token, moves it or does both. The hash is used as sent; one that matches no entry ends
// in the 404.
boost::asio::awaitable<http::Reply> update_token_art(AppState& state, http::Request& request, const Gm&,
                                                     ChangeBody body) {
  std::string hash(http::capture(request, "hash"));
  std::optional<std::string> name = requested_name(body.value);
  std::optional<FolderTarget> folder = requested_move(body.value, "folder");
  auto updated = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    // The target folder is looked at before the token, so when both are unknown the answer is "no
    // such folder".
    if (folder && folder->folder) TRY(require_token_folder(db, *folder->folder));
    // A body that asks for nothing is done at once for art that exists.
    if (!name && !folder) {
      auto exists = TRY(token_art_exists(db, hash));
      if (!exists) return std::unexpected(api_error(404, no_such_token));
      return {};
    }
    auto changed = TRY(update_token_art_row(db, hash, name, folder));
    // An update that touches no row is how an unknown hash shows when a change was asked for.
    if (!changed) return std::unexpected(api_error(404, no_such_token));
    return {};
  });
  if (!updated) co_return std::unexpected(std::move(updated).error());
  co_return http::empty_response(204);
}

// Takes the entry out by its hash. A second delete of the same token finds no row and gets a 404.
boost::asio::awaitable<http::Reply> delete_token_art(AppState& state, http::Request& request, const Gm&) {
  std::string hash(http::capture(request, "hash"));
  auto deleted_answer = co_await state.db.run([&](Database& db) { return delete_token_art_row(db, hash); });
  auto deleted = CO_TRY(std::move(deleted_answer));
  if (!deleted) co_return std::unexpected(api_error(404, no_such_token));
  co_return http::empty_response(204);
}

// The gate is part of each entry, so a handler is reached only by callers that its gate admits.
// The handler's last parameter, where it has one, is read from the request through RouteInput or
// Record.
constexpr GatedRoute token_library_route_table[] = {
    route<list_token_library>("GET", "/api/tokens", Gate::member),
    route<add_token_art>("POST", "/api/tokens", Gate::gm),
    route<create_token_folder>("POST", "/api/tokens/folders", Gate::gm),
    route<update_token_folder>("PATCH", "/api/tokens/folders/{id}", Gate::gm),
    route<delete_token_folder>("DELETE", "/api/tokens/folders/{id}", Gate::gm),
    route<update_token_art>("PATCH", "/api/tokens/{hash}", Gate::gm),
    route<delete_token_art>("DELETE", "/api/tokens/{hash}", Gate::gm),
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run of the
// program.
std::span<const GatedRoute> token_library_routes() { return token_library_route_table; }

}  // namespace kestu::server
