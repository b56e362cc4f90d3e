/*
 * Turns chosen documents of the running world into an installed adventure pack, and such a pack
 * back into documents of a world, for HTTP clients. Preview and export begin with the same
 * selection; export then writes a work folder, moves it into place and rescans the registry.
 * Import goes the other way: files are loaded, create operations built, a snapshot taken and one
 * batch applied. File work runs on the blocking pool and world access on the world thread. Other
 * requests can run during these waits, so the export id and the import conditions are each checked
 * early and again at the change.
 */
#include "server/adventures/adventure_routes.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/adventures/import_prep.hpp"
#include "server/adventures/pack_writer.hpp"
#include "server/adventures/selection.hpp"
#include "server/adventures/zip_directory.hpp"
#include "server/catalogue/content_api.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/content/semver.hpp"
#include "server/content/work_folders.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/session/session_table.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/systems/systems.hpp"
#include "server/world/apply.hpp"
#include "shared/unicode.hpp"

// A document the adventure would take, and why when it was not chosen itself.
namespace kestu::json {
// A document picked as a root has no reason, so that member is left out of its JSON object instead
// of being written as null.
KESTU_JSON_RECORD(kestu::server::ExplainedDoc, "ExplainedDoc", field("id", &T::id), field("kind", &T::kind),
                  field("name", &T::name), field("reason", &T::reason, omit_when_empty));
}  // namespace kestu::json

namespace kestu::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The answers of this file, in one place.
constexpr std::string_view text_needs_title = "the adventure needs a title";
constexpr std::string_view text_pick_something = "pick something to export";
constexpr std::string_view text_exported_pack_not_found = "exported pack not found";
constexpr std::string_view text_gm_or_admin = "GM or admin only";
constexpr std::string_view text_no_adventure = "no adventure with that id";
constexpr std::string_view text_no_usable_adventure = "no usable adventure with that id";
constexpr std::string_view text_adventure_without_documents = "adventure without documents";
// Not an answer to the client: import_adventure hands it to snapshot_admitted_world together with
// the snapshot's title.
constexpr std::string_view import_snapshot_reason = "import";
// Given when the caller may not take the id at all, so sending the request again with `replace`
// set does not help.
std::string pack_exists_text(std::string_view id) { return fmt::format("a pack \"{}\" exists; pick another id", id); }
// Given when the caller may take the id but has not confirmed it; the same request with `replace`
// set passes this check.
std::string exported_before_text(std::string_view id) { return fmt::format("\"{}\" was exported before: replace it?", id); }

std::shared_ptr<spdlog::logger> adventures_log() { return named_logger("kestu_server::adventures", "kestu_server"); }

// The lock covers only the search. Callers go on using the handle after it is released, also
// across waits, and must test it first: it is empty when no pack has the id.
ContentPackHandle lookup(const SharedContentRegistry& content, std::string_view id) {
  std::shared_lock lock(content.lock);
  return find_content_pack(content.registry, id);
}

// Gives a copy made under the lock, so a caller can keep the path across co_await without holding
// a thread-bound lock there.
fs::path installed_root(const SharedContentRegistry& content) {
  std::shared_lock lock(content.lock);
  return content.registry.installed_root;
}

// ----- preview ---------------------------------------------------------------------------

asio::awaitable<http::Reply> preview_adventure(AppState& state, http::Request&, const Gm&,
                                               PreviewRequest wanted) {
  // The same call the export makes, so the preview names what an export of these roots would take
  // if the world stayed as it is.
  auto collected = co_await collect_adventure_documents(state, wanted.roots);
  AdventureSelection selection = CO_TRY(std::move(collected));
  // The answer needs only the explanations and the asset hashes, so the document copies are
  // released before the wait that follows.
  selection.copies.clear();
  // Sizing looks at stored files, hence the pool. A file that cannot be examined adds nothing to
  // the sum though its hash still counts under "assets".
  const std::uint64_t bytes = co_await on_blocking_pool([&] { return asset_bytes(state.assets, selection.assets); });
  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("documents");
  json::write(writer, selection.explained);
  writer.key("assets");
  writer.u64(selection.assets.size());
  writer.key("bytes");
  writer.u64(bytes);
  writer.end_object();
  co_return http::json_text_response(200, std::move(out));
}

// ----- export ----------------------------------------------------------------------------

struct ExportTarget {
  // Compared with the world recorded in an existing pack's manifest to tell a repeated export from
  // a clash with someone else's pack.
  std::string world_id;
  // Lifts only the demand that the pack comes from this world; the other conditions of
  // check_export_id still hold for an administrator.
  bool admin = false;
  // The caller's confirmation that whatever is under the id may be replaced.
  bool replace = false;
};

// Whether the export may take the id: a registered pack or a folder left under the id must
// come from this world (or the caller is an administrator), be installed, and be asked for.
ApiResult<void> check_export_id(const ContentPackHandle& pack, bool folder_exists, std::string_view id,
                                const ExportTarget& target) {
  if (!pack && !folder_exists) return {};
  // False when only a folder is left and no pack is registered, since nothing then tells where it
  // came from. For such a folder a GM gets "exists", an administrator without `replace` gets the
  // question, and an administrator with `replace` passes.
  const bool from_this_world = pack && pack->manifest.adventure && pack->manifest.adventure->world == target.world_id;
  // A lone folder counts as installed because it lies under the installed root. A registered pack
  // that is not installed is refused even to an administrator.
  const bool installed = !pack || pack->installed;
  if ((!from_this_world && !target.admin) || !installed) return std::unexpected(api_error(409, pack_exists_text(id)));
  // Asked last, so the offer to replace reaches only a caller who would be allowed to do it.
  if (!target.replace) return std::unexpected(api_error(409, exported_before_text(id)));
  return {};
}

// Reads the flag from the server database at the time of the export. A user who is no longer there
// counts as no administrator, while a failed query comes back as an error rather than as false.
asio::awaitable<ApiResult<bool>> user_is_admin(AppState& state, const std::string& user_id) {
  co_return co_await state.db.run([&](Database& db) -> ApiResult<bool> {
    auto user = TRY(user_by_id(db, user_id));
    return user && user->admin;
  });
}

// With the registry's change lock held: checks the id again against the registry as it now
// stands, then swaps the folder in and rescans.
asio::awaitable<ApiResult<void>> install_export(AppState& state, const std::string& id, const ExportTarget& target,
                                                const fs::path& work, const fs::path& aside) {
  // Held until this coroutine returns, so the check, the swap and the rescan are one step for
  // everyone else who takes this lock.
  auto changing = co_await state.content.changes.lock();
  const fs::path destination = installed_root(state.content) / id;
  const bool folder_exists = co_await on_blocking_pool([&] {
    std::error_code error;
    return fs::exists(destination, error);
  });
  // Another export may have installed the same id since the handler's first check. Without
  // `replace` this one then ends in a 409 instead of overwriting that pack.
  CO_TRY(check_export_id(lookup(state.content, id), folder_exists, id, target));
  auto swapped = co_await on_blocking_pool(
      [&] { return move_pack_into_place(state.content, work, destination, aside, folder_exists, "export"); });
  CO_TRY(std::move(swapped));
  // The registry learns of the new folder here; export_adventure looks the pack up in the listing
  // afterwards and depends on this having run.
  co_await rescan_content_packs(state.content);
  co_return ApiResult<void>{};
}

PackManifest export_manifest(const ExportRequest& wanted, const MemberContext& gm, const std::string& system_id,
                             const std::string& system_version, const std::string& world_id,
                             const std::vector<Document>& documents) {
  PackManifest manifest;
  manifest.id = wanted.id;
  manifest.type = PackType::adventure;
  manifest.version = wanted.version;
  manifest.title = std::string(shared::trim_white_space(wanted.title));
  manifest.author = std::string(shared::trim_white_space(wanted.author));
  // Tested after trimming, so an author of nothing but spaces also falls back to the GM's name.
  if (manifest.author.empty()) manifest.author = gm.name;
  manifest.description = std::string(shared::trim_white_space(wanted.description));
  // Ties the pack to the system version it was made with: "1.4.2" gives the requirement "^1.4.2",
  // while "2.0.0-beta" gives ">=2.0.0-beta, <3". A version that is not semantic gives no
  // requirement, only the system's id.
  manifest.dependencies.push_back(Dependency{system_id, system_requirement(system_version), false});
  AdventureSpec spec;
  // Import opens the file named here, so it has to be the name write_adventure_pack writes.
  spec.documents = std::string(adventure_documents_file);
  spec.system = system_id;
  // A kind's count starts at zero on first use: three documents of one kind and one of another
  // give two entries, 3 and 1. Kinds that don't occur get no entry.
  for (const Document& doc : documents) ++spec.counts[std::string(kind_name(doc.kind))];
  // A clock set before 1970 gives a negative time, which the cast would turn into a huge number;
  // it is raised to 0 first.
  spec.created = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0));
  // check_export_id reads this on a later export to let the same world replace its own pack.
  spec.world = world_id;
  manifest.adventure = std::move(spec);
  return manifest;
}

asio::awaitable<http::Reply> export_adventure(AppState& state, http::Request&, const Gm& gm,
                                              ExportRequest wanted) {
  // The id becomes a folder name below the installed root, so it is checked before any path is
  // built from it.
  if (!is_pack_id(wanted.id)) co_return std::unexpected(api_error(400, invalid_pack_id_text(wanted.id)));
  if (shared::trim_white_space(wanted.title).empty()) co_return std::unexpected(api_error(400, text_needs_title));
  if (auto version = parse_version(wanted.version); !version)
    co_return std::unexpected(api_error(400, fmt::format("version \"{}\": {}", wanted.version, version.error())));
  if (wanted.roots.empty()) co_return std::unexpected(api_error(400, text_pick_something));

  // Comes after the checks of the request's own fields, so a bad request is refused without
  // walking the world.
  auto collected = co_await collect_adventure_documents(state, wanted.roots);
  AdventureSelection selection = CO_TRY(std::move(collected));
  // Filled on the world thread and kept as copies, because the live world may not be read from
  // here once that visit ends.
  std::string world_id, system_id, system_version;
  const Principal payer = signed_in_user(gm.user_id);
  auto running = co_await on_world_thread(state, payer, [&](std::optional<LiveWorld>& live) -> ApiResult<void> {
    // The session can end between collecting the documents and this visit, so the earlier success
    // does not prove that a world still runs.
    if (!live) return std::unexpected(no_game_in_session());
    world_id = live->world.id;
    system_id = live->system->manifest.id;
    system_version = live->system->manifest.version;
    return {};
  });
  CO_TRY(std::move(running));
  auto admin = co_await user_is_admin(state, gm.user_id);
  const ExportTarget target{world_id, CO_TRY(std::move(admin)), wanted.replace};
  const fs::path root = installed_root(state.content);
  {
    // An early answer that spares writing a whole pack for an id that is taken. It holds no change
    // lock, so install_export decides again.
    const bool folder_exists = co_await on_blocking_pool([&] {
      std::error_code error;
      return fs::exists(root / wanted.id, error);
    });
    CO_TRY(check_export_id(lookup(state.content, wanted.id), folder_exists, wanted.id, target));
  }

  const PackManifest manifest = export_manifest(wanted, gm, system_id, system_version, world_id, selection.copies);
  const fs::path work = CO_TRY(content_work_path(root, "export"));
  const fs::path aside = CO_TRY(content_work_path(root, "replaced"));
  auto written = co_await on_blocking_pool([&]() -> ApiResult<void> {
    std::error_code error;
    // The first export on a server may find no installed root yet. An existing folder is no error
    // here.
    fs::create_directories(root, error);
    if (error) return std::unexpected(io_error(error));
    return write_adventure_pack(manifest, selection.copies, state.assets, selection.assets, work);
  });
  // Installs only a pack that was fully written. Either step's failure stays in `written`, so the
  // clean-up below runs before it is returned.
  if (written) written = co_await install_export(state, wanted.id, target, work, aside);
  // Runs after success and failure alike, since write_adventure_pack leaves removing the work
  // folder to its caller. Returning early above this point would leave the folders behind.
  co_await on_blocking_pool([&] {
    remove_work_path(work);
    remove_work_path(aside);
  });
  CO_TRY(std::move(written));
  adventures_log()->info("exported adventure pack={}", wanted.id);

  auto listed = co_await list_content_packs(state);
  std::vector<ContentInfo> listing = CO_TRY(std::move(listed));
  auto entry = std::ranges::find(listing, wanted.id, &ContentInfo::id);
  // The folder was moved into place, yet the rescan did not list it under its id; the client gets
  // a 500 rather than an empty entry.
  if (entry == listing.end()) co_return std::unexpected(api_error(500, text_exported_pack_not_found));
  std::string out;
  json::Writer writer{out};
  write_content_info(writer, *entry);
  co_return http::json_text_response(200, std::move(out));
}

// ----- zip -------------------------------------------------------------------------------

asio::awaitable<http::Reply> adventure_zip(AppState& state, http::Request& request, const GmOrAdmin&) {
  const std::string id(http::capture(request, "id"));
  ContentPackHandle pack = lookup(state.content, id);
  // An unknown id and a pack of another type get the same answer.
  if (!pack || pack->manifest.type != PackType::adventure) co_return std::unexpected(api_error(404, text_no_adventure));
  // Names both the folder inside the archive and the download: id "caves" at version "1.2.0" gives
  // "caves-1.2.0.zip" with its files under "caves-1.2.0/".
  const std::string name = fmt::format("{}-{}", pack->manifest.id, pack->manifest.version);
  // Written to a file and streamed from it: an adventure has no size limit. The file goes
  // once the answer is sent or dropped; start-up clears one a crash left behind.
  const fs::path archive = CO_TRY(content_work_path(installed_root(state.content), "zip", ".zip"));
  // Made before the archive is written, so a failure halfway also removes the file when this last
  // reference goes.
  std::shared_ptr<const void> archive_owner = http::remove_file_when_released(archive.string());
  auto zipped = co_await on_blocking_pool([&]() -> ApiResult<http::FileBody> {
    std::error_code error;
    fs::create_directories(archive.parent_path(), error);
    if (error) return std::unexpected(io_error(error));
    TRY(zip_directory(pack->folder, name, archive));
    // The body takes a share in the owner, which keeps the file in place after this coroutine has
    // returned and its own share is gone.
    auto body = http::whole_file_body(archive.string(), archive_owner);
    if (!body) return std::unexpected(io_error(body.error()));
    return std::move(*body);
  });
  http::FileBody body = CO_TRY(std::move(zipped));
  http::Response response;
  response.headers.set("content-type", "application/zip");
  response.headers.set("content-disposition", fmt::format("attachment; filename=\"{}.zip\"", name));
  response.file = std::move(body);
  co_return response;
}

// ----- import ----------------------------------------------------------------------------

struct LoadedAdventure {
  std::vector<Document> documents;
  // Counts the files named by a hash, including those the store already held, so importing a pack
  // twice reports the same number.
  std::uint64_t assets = 0;
};

// A file of the pack the asset store fails or refuses: answered 500 with the store's text after
// `prefix`. A file or metadata failure stays a storage failure; anything else the store says
// no to is the server's failure here, not the user's, so a fault.
ApiError pack_file_failure(std::string_view prefix, const assets::AssetError& error) {
  ApiError failed = convert_error(std::type_identity<ApiError>{}, error);
  if (failed.kind == ErrorKind::refusal) failed = api_error(500, failed.message);
  return with_text_prefix(answered_with_status(std::move(failed), 500), prefix);
}

// Stores one file of assets/ named by its hash unless the store already holds it. The stored
// hash must equal the name: documents point at the name.
ApiResult<void> store_named_asset(const assets::AssetStore& store, const fs::path& file, const std::string& name,
                                  const assets::ContentHash& hash) {
  // The outer test is whether the lookup worked, the inner whether the asset is known. A failed
  // lookup is not reported; the file is simply stored as if it were new.
  auto known = assets::load_asset_meta(store, hash);
  if (known && *known) return {};
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return std::unexpected(io_error(error));
  // Judged by the size on disk, before the file is read into memory. A file of exactly max_bytes
  // is still accepted.
  if (size > store.max_bytes)
    return std::unexpected(pack_file_failure(fmt::format("asset {}: ", name), assets::asset_error::TooLarge{size, store.max_bytes}));
  auto bytes = TRY(assets::read_whole_file(file));
  // An empty result means that the file is gone, here between listing the folder and reading it.
  if (!bytes) return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto stored = assets::store_asset(store, *bytes, name);
  if (!stored) return std::unexpected(pack_file_failure(fmt::format("asset {}: ", name), stored.error()));
  // The hash is known only once the store has taken the bytes, so this check has to follow the
  // store call.
  if (stored->hash != hash) return std::unexpected(api_error(422, fmt::format("asset {}: its bytes don't match its name", name)));
  return {};
}

ApiResult<LoadedAdventure> load_adventure_files(const fs::path& folder, const std::string& documents_name,
                                                const assets::AssetStore& store) {
  LoadedAdventure loaded;
  // The document list is read and parsed before any asset is stored, so a pack with a broken list
  // adds nothing to the store.
  auto text = assets::read_whole_file(folder / documents_name);
  if (!text) return std::unexpected(pack_file_failure(documents_name + ": ", text.error()));
  // The manifest's check found the file: gone now, the server lost it.
  if (!*text)
    return std::unexpected(api_error(
        500, fmt::format("{}: {}", documents_name, std::make_error_code(std::errc::no_such_file_or_directory).message())));
  auto documents = read_document_list(**text);
  // Text that does not parse is the pack's fault and gives 422, unlike the 500 for a file that
  // cannot be read.
  if (!documents) return std::unexpected(api_error(422, fmt::format("{}: {}", documents_name, documents.error())));
  loaded.documents = std::move(*documents);

  std::error_code error;
  fs::directory_iterator entries(folder / adventure_assets_folder, error);
  // A pack without an assets folder ends here and loads with an asset count of 0.
  if (error) return loaded;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    auto hash = assets::parse_content_hash(name);
    // Files whose names are no content hash are passed over and not counted.
    if (!hash) continue;
    // The first failing asset ends the load. Those stored before it stay, and a repeated import
    // finds them by their hash and skips them.
    TRY(store_named_asset(store, it->path(), name, *hash));
    ++loaded.assets;
  }
  return loaded;
}

// Checks that must hold both before the files are read and again with the batch.
ApiResult<void> check_import(const LiveWorld& world, const PackManifest& manifest, const AdventureSpec& spec, bool again) {
  const std::string& system = world.system->manifest.id;
  // Compares the system's id only; its version plays no part in this check.
  if (spec.system != system)
    return std::unexpected(api_error(409, fmt::format("{} is for {}; this world uses {}", manifest.title, spec.system, system)));
  // With `again` set, earlier imports are not looked for. Otherwise any document bearing this
  // pack's source mark refuses the import, even when its time is unknown: the result is then 0,
  // which still counts as found.
  if (!again) {
    if (auto imported = find_adventure_import(world, manifest.id))
      return std::unexpected(api_error(409, fmt::format("already imported:{}", *imported)));
  }
  return {};
}

// The adventure's documents made ready as the batch's create operations: fresh ids, the new
// kind folders first. Fails only when the random source does.
ApiResult<std::vector<Op>> build_import_ops(const PackManifest& manifest, const std::vector<Document>& documents) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Milliseconds cut to whole seconds: 1700000000 seconds become 1700000000000. A clock before
  // 1970 gives 0.
  const std::uint64_t imported_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) * 1000 : 0;
  // The id callback can only return a string, so the first failure is kept here while empty ids
  // fill the gaps. The documents made with them are thrown away below.
  std::optional<ApiError> id_failure;
  auto next_id = [&]() -> std::string {
    auto made = new_random_id();
    if (made) return *made;
    if (!id_failure) id_failure = std::move(made).error();
    return {};
  };
  std::vector<Document> prepared = prepare_adventure_import(manifest.id, manifest.title, documents, imported_at, next_id);
  if (id_failure) return std::unexpected(std::move(*id_failure));
  std::vector<Op> ops;
  ops.reserve(prepared.size());
  // Keeps the prepared order, so the folders are created before the documents filed into them.
  for (Document& doc : prepared) ops.emplace_back(CreateOp{std::move(doc)});
  return ops;
}

asio::awaitable<http::Reply> import_adventure(AppState& state, http::Request& request, const Gm& gm,
                                              AdventureImportRequest wanted) {
  const std::string id(http::capture(request, "id"));
  auto usable = co_await find_usable_pack(state, id);
  ContentPackHandle pack = CO_TRY(std::move(usable));
  if (!pack || pack->manifest.type != PackType::adventure)
    co_return std::unexpected(api_error(404, text_no_usable_adventure));
  // The manifest can name the adventure type yet lack the section that says where its documents
  // are, and the code below dereferences that section.
  if (!pack->manifest.adventure) co_return std::unexpected(api_error(500, text_adventure_without_documents));
  // These references point into the pack, which the handle above keeps at hand until the coroutine
  // ends.
  const PackManifest& manifest = pack->manifest;
  const AdventureSpec& spec = *manifest.adventure;
  const Principal payer = signed_in_user(gm.user_id);
  // Refuses a wrong system or a repeated import before any file is read or asset stored. It runs
  // only against the world this GM was admitted to.
  auto importable = co_await on_admitted_world(
      state, payer, gm.world_id, [&](LiveWorld& world) { return check_import(world, manifest, spec, wanted.again); });
  CO_TRY(std::move(importable));

  // Declared outside the block so the result outlives the permit; the optional is there because
  // nothing can be put in it until the load is done.
  std::optional<ApiResult<LoadedAdventure>> files;
  {
    // Held just while the pack's files are read and stored, and given back at the end of the block
    // so that building the batch does not keep other holders waiting.
    AsyncMutex::Guard permit = co_await state.upload_permit.lock();
    files = co_await on_blocking_pool([&] { return load_adventure_files(pack->folder, spec.documents, state.assets); });
  }
  LoadedAdventure loaded = CO_TRY(std::move(*files));

  // The documents are built on the pool before the world thread is asked for anything: the
  // batch holds the table while it is applied, and only its apply and commit run there.
  auto built = co_await on_blocking_pool([&]() -> ApiResult<std::vector<Op>> {
    return build_import_ops(manifest, loaded.documents);
  });
  std::vector<Op> ops = CO_TRY(std::move(built));
  // Taken before the operations are moved into the batch. It includes the new kind folders: 12
  // documents filed into 2 new folders give 14.
  const std::uint64_t created = ops.size();
  const std::string batch_token = CO_TRY(new_random_id());
  // A fresh token for each request keeps a second import of the same pack from sharing the first
  // one's batch id.
  const std::string batch_id = fmt::format("adventure-{}", batch_token);

  // The snapshot is of the world the gate admitted, or of none.
  auto snapshot = co_await snapshot_admitted_world(state, gm.world_id, fmt::format("Before importing {}", manifest.title),
                                                   std::string(import_snapshot_reason));
  // A failed snapshot stops the import while the world is still unchanged.
  CO_TRY(std::move(snapshot));

  auto imported = co_await on_admitted_world(state, payer, gm.world_id, [&](LiveWorld& world) -> ApiResult<void> {
    // Another import of this pack may have gone in during the waits above. Checking in the same
    // visit that applies the batch leaves no gap between the two.
    TRY(check_import(world, manifest, spec, wanted.again));
    // Judged as a GM's plain submit. A write the world database refused is a storage
    // failure (500, logged where it is answered), not a refusal of the adventure.
    auto applied = apply_import_batch(world, SessionUser{gm.user_id, gm.name, gm.role}, batch_id, std::move(ops));
    if (!applied && applied.error().not_stored) return std::unexpected(std::move(*applied.error().not_stored));
    if (!applied) return std::unexpected(api_error(422, applied.error().text));
    // Reached only after the batch was applied, so the GMs never hear of an import that was
    // refused.
    notice_gms(world, fmt::format("{} imported {} ({} documents)", gm.name, manifest.title, created));
    adventures_log()->info("imported adventure pack={} created={}", manifest.id, created);
    return {};
  });
  CO_TRY(std::move(imported));

  std::string out;
  json::Writer writer{out};
  writer.begin_object();
  writer.key("created");
  writer.u64(created);
  writer.key("assets");
  writer.u64(loaded.assets);
  writer.end_object();
  co_return http::json_text_response(200, std::move(out));
}

// Each entry ties a handler to its method, path and gate. The zip route alone also admits an
// administrator who is no GM, and so brings its own refusal text.
constexpr GatedRoute adventure_route_table[] = {
    route<preview_adventure>("POST", "/api/adventures/preview", Gate::gm),
    route<export_adventure>("POST", "/api/adventures/export", Gate::gm),
    route<adventure_zip>("GET", "/api/adventures/{id}/zip", {Gate::gm_or_admin, text_gm_or_admin}),
    route<import_adventure>("POST", "/api/adventures/{id}/import", Gate::gm),
};

}  // namespace

// The span points at the table above, which lives as long as the program, so callers may keep it.
std::span<const GatedRoute> adventure_routes() { return adventure_route_table; }

}  // namespace kestu::server
