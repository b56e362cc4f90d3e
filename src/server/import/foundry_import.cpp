/*
 * Turns a Foundry world folder into the documents, members and report of a Kestu world.
 * run_foundry_import leads: it takes the permit, settles the target, converts, checks, writes and
 * reports, in that order. One WorldImport passes through the steps; its document list can shrink
 * and its report grows on the way. A target that is running is stopped before its database is
 * written and launched again afterwards, and until then a mark in the shared state names it as the
 * import's target. Disk work goes to the blocking pool, so the coroutine's own thread isn't held
 * up.
 */
#include "server/import/foundry_import.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundry/report_json.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/user_path.hpp"
#include "server/db/server_db.hpp"
#include "server/import/compendium_import.hpp"
#include "server/import/import_services.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/systems/systems.hpp"
#include "server/world/world_db.hpp"
#include "shared/document_validation.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

// The world an import writes into is kept from launches until the import lets go of it.
struct ImportTargetMark {
  AppState& state;
  // True only while this object's own id stands in the state, so that clear() leaves alone a
  // target it didn't set.
  bool marked = false;
  void mark(const std::string& id) {
    std::lock_guard lock(state.import_target_mutex);
    state.import_target = id;
    marked = true;
  }
  // May be called early and again by the destructor; the second call does nothing. The import
  // calls it before relaunching, since a marked world is kept from launches.
  void clear() {
    if (!marked) return;
    std::lock_guard lock(state.import_target_mutex);
    state.import_target.reset();
    marked = false;
  }
  // Covers the early returns, such as a failed stop_world, that leave the import before its own
  // clear().
  ~ImportTargetMark() { clear(); }
};

// Matched Foundry users join as players at most: Foundry user names are chosen by whoever runs
// the Foundry world, so a name alone never hands out the right to run this one.
ApiResult<void> add_members(Database& db, const WorldRow& target, foundry::WorldImport& imported) {
  for (const auto& member : imported.members) {
    // Foundry's roles run from 1 (player) to 4 (game master). 0 means no access, so that user
    // doesn't become a member.
    if (member.role < 1 || member.role > 4) continue;
    auto existing = TRY(member_role(db, target.id, member.account));
    // A role already held in this world stays as it is, so a re-import neither lowers a GM to
    // player nor raises anyone.
    if (existing) continue;
    TRY(set_member_role(db, target.id, member.account, Role::player));
    // Roles 3 and 4 are Foundry's assistants and game masters. They come in as players too, and
    // the note tells the reader whom to raise by hand.
    if (member.role >= 3) {
      // The note shows the user's Foundry name, or the account when the report lists no user
      // matched to it.
      std::string name = member.account;
      for (const auto& user : imported.report.users)
        if (user.account == member.account) {
          name = user.name;
          break;
        }
      foundry::report_note(imported.report, foundry::NoteSeverity::approximated, gm_became_player_note, name);
    }
  }
  return {};
}

void check_schemas(const GameSystem& system, foundry::WorldImport& imported) {
  // One text for all the documents, so the report gathers them under one note with the single
  // documents as examples.
  const std::string what = fmt::format("documents that don't match the {} schema (kept as-is)", system.manifest.title);
  for (const auto& doc : imported.documents) {
    auto checked = check_system_schema(system, doc.kind, doc.type, doc.data);
    if (!checked)
      foundry::report_note(imported.report, foundry::NoteSeverity::approximated, what,
                           fmt::format("{} {}: {}", foundry::doc_kind_name(doc.kind), doc.id, checked.error()));
  }
}

}  // namespace

ImportGuard::ImportGuard(std::atomic<bool>& flag) : flag(flag) {
  bool expected = false;
  // Testing and setting are one atomic step: of two imports starting together, exactly one finds
  // false and gets the permit.
  held = flag.compare_exchange_strong(expected, true);
}

ImportGuard::~ImportGuard() {
  // Only the holder clears the flag. A refused import that cleared it would give away the permit
  // of the one still running.
  if (held) flag.store(false);
}

void drop_invalid_documents(foundry::WorldImport& imported) {
  // Ids are gathered first and the documents erased at the end, so the list doesn't change while
  // it is being walked.
  std::set<std::string, std::less<>> dropped;
  for (const auto& doc : imported.documents) {
    auto valid = shared::validate_document(doc.kind, doc.type, doc.data);
    if (valid) continue;
    dropped.insert(doc.id);
    // Only a document that itself breaks a limit gets a note; descendants dropped below go without
    // one.
    foundry::report_note(imported.report, foundry::NoteSeverity::lost, broken_limits_note,
                         fmt::format("{} {}: {}", foundry::doc_kind_name(doc.kind), doc.id, valid.error()));
  }
  if (dropped.empty()) return;
  // Descendants go with their ancestor: repeat until no kept document has a dropped parent.
  for (bool grew = true; grew;) {
    // One pass isn't enough when children stand before their parents. With the list C (in B), B
    // (in A), A and only A broken, the first pass drops B, the second drops C, and the third finds
    // nothing and ends the loop.
    grew = false;
    for (const auto& doc : imported.documents)
      if (doc.parent && dropped.contains(*doc.parent) && !dropped.contains(doc.id)) {
        // Only an id new to the set counts as growth, so the loop ends even if parents form a
        // circle.
        dropped.insert(doc.id);
        grew = true;
      }
  }
  std::erase_if(imported.documents, [&](const shared::Document& doc) { return dropped.contains(doc.id); });
}

ApiResult<void> write_imported_documents(const std::filesystem::path& world_folder, foundry::WorldImport& imported,
                                         bool skip_changed) {
  std::error_code made;
  std::filesystem::create_directories(world_folder, made);
  if (made) return std::unexpected(io_error(made));
  Database db = TRY(open_world_db(world_folder / "world.sqlite"));
  // This map holds the versions now in the world, the next one the versions the last import wrote;
  // comparing them shows what changed in play. Both are read before the transaction begins, so the
  // world must not be running.
  auto versions = TRY(document_versions(db));
  auto imported_versions = TRY(load_import_state(db));

  // Takes SQLite's write lock at once. Any return before the commit leaves the stored documents as
  // they were.
  auto transaction = TRY(begin_transaction(db, TransactionKind::immediate));
  for (auto& doc : imported.documents) {
    auto stored = versions.find(doc.id);
    auto last_import = imported_versions.find(doc.id);
    if (skip_changed) {
      // Edited since the last import, never imported, or deleted in play: left as it is.
      const bool edited = stored != versions.end() &&
                          (last_import == imported_versions.end() || last_import->second != stored->second);
      // Known to the last import but gone from the world. A document in neither map is new in
      // Foundry and gets written.
      const bool deleted = stored == versions.end() && last_import != imported_versions.end();
      if (edited || deleted) {
        ++imported.report.skipped_changed;
        continue;
      }
    }
    // A document not in the world starts at 1, otherwise it goes one past the stored version: 7
    // becomes 8.
    const std::int64_t version = stored == versions.end() ? 1 : stored->second + 1;
    doc.version = static_cast<std::uint64_t>(version);
    TRY(upsert_document(db, doc));
    // Written in the same transaction as the document, so the next import compares against the
    // version really stored.
    TRY(set_import_state(db, doc.id, version));
  }
  TRY(commit(transaction));
  return {};
}

ApiResult<void> save_import_report(const std::filesystem::path& world_folder, const foundry::ImportReport& report) {
  const std::string text = foundry::write_import_report(report);
  const auto target = world_folder / std::string(import_report_file);
  // The temporary file lies in the same folder, so the rename stays within one file system.
  auto temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered and sets the stream's error state if that fails, so
    // the check has to come after it.
    out.close();
    if (!out) return std::unexpected(io_error(fmt::format("could not write {}", temporary.string())));
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, target, renamed);
  if (renamed) return std::unexpected(io_error(renamed));
  return {};
}

namespace {

// Peer tests that must meet an import midway (a launch or a second import during the write)
// name a folder in KESTU_TEST_IMPORT_HOLD and put a file "hold" in it: the next import takes the
// file, writes "held" and waits, with the world marked busy, until "release" appears (at most
// two minutes). Without the variable this costs one lookup.
boost::asio::awaitable<void> hold_import_if_a_test_asks() {
  const char* folder = std::getenv("KESTU_TEST_IMPORT_HOLD");
  if (!folder || !*folder) co_return;
  namespace fs = std::filesystem;
  const fs::path hold = fs::path(folder) / "hold";
  std::error_code error;
  // True only if the file was there. Removing it means one "hold" file stops one import.
  if (!fs::remove(hold, error)) co_return;
  { std::ofstream(fs::path(folder) / "held"); }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::remove(fs::path(folder) / "release", error) && std::chrono::steady_clock::now() < give_up) {
    // Waiting on a timer leaves the thread free for other work, such as the very launch the test
    // wants to try meanwhile.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<ApiResult<ImportOutcome>> run_foundry_import(AppState& state, std::string user_id,
                                                                    ImportRequest request) {
  // Lives in the coroutine's frame, so the permit is kept across every co_await below and let go
  // on any way out.
  ImportGuard guard(state.import_running);
  if (!guard.held) co_return std::unexpected(api_error(409, import_running_text));

  auto read_manifest = co_await on_blocking_pool([&] {
    return foundry::read_foundry_manifest(resolve_user_path(request.path), foundry::PackageKind::world);
  });
  const foundry::FoundryManifest manifest = CO_TRY(std::move(read_manifest));
  const foundry::WorldSummary summary = foundry::world_summary(manifest);

  // The target: a new world's system and title are settled before anything is converted, so a
  // refused system leaves nothing behind; the world itself is made once the conversion worked.
  std::optional<WorldRow> existing;
  std::string new_system;
  std::string new_title;
  if (request.world) {
    auto found_answer = co_await state.db.run([&](Database& db) { return world_by_id(db, *request.world); });
    auto found = CO_TRY(std::move(found_answer));
    existing = CO_TRY(world_or_404(std::move(found)));
  } else {
    // A system asked for is taken as given and has to pass the check below. Without one, the
    // Foundry world's own system is used if the server has it, otherwise "generic".
    if (request.system)
      new_system = *request.system;
    else
      new_system = find_game_system(state.systems, summary.system) ? summary.system : std::string("generic");
    auto settled = system_for_new_world(state.systems, new_system);
    if (!settled) co_return std::unexpected(std::move(settled).error());
    // A title of nothing but white space counts as none, and the Foundry world's title takes its
    // place.
    std::string_view trimmed = request.title ? shared::trim_white_space(*request.title) : std::string_view{};
    new_title = std::string(trimmed.empty() ? shared::trim_white_space(summary.title) : trimmed);
  }

  ServerUserLookup users{state};
  ServerAssetSink sink{state.assets};
  auto converted = co_await on_blocking_pool([&] { return foundry::import_world(manifest, users, sink); });
  foundry::WorldImport imported = CO_TRY(std::move(converted));

  WorldRow target;
  if (existing) {
    target = std::move(*existing);
  } else {
    auto created = co_await create_world(state, new_title, new_system, user_id, std::nullopt);
    if (!created) co_return std::unexpected(std::move(created).error());
    target = std::move(*created);
  }

  co_await on_blocking_pool([&] {
    attach_tile_info(state.assets, imported.documents);
    // Broken documents go before the schema check, so that schema notes name only documents that
    // are kept.
    drop_invalid_documents(imported);
    if (GameSystemHandle system = find_game_system(state.systems, target.system)) check_schemas(*system, imported);
  });

  auto members = co_await state.db.run([&](Database& db) { return add_members(db, target, imported); });
  if (!members) co_return std::unexpected(std::move(members).error());

  ImportTargetMark mark{state};
  // Marked before asking whether the world runs. The other way round, a launch could slip in
  // between the answer and the write.
  mark.mark(target.id);
  const Principal payer = signed_in_user(user_id);
  const bool running = co_await on_world_thread(
      state, payer, [&](std::optional<LiveWorld>& live) { return live && live->world.id == target.id; });
  if (running) {
    auto stopped = co_await stop_world(state);
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
  }

  co_await hold_import_if_a_test_asks();
  const std::filesystem::path world_folder = world_path(state.data, target.id);
  // Starts as success and keeps a failure instead of returning it, because the mark has to be
  // cleared and a stopped world launched again first.
  ApiResult<void> written;
  // The row was moved out above, but the optional still counts as filled, so this tells a
  // re-import from a new world. If the snapshot fails, no document is written.
  if (existing) {
    auto snapshot = co_await state.db.run([&](Database& db) {
      return snapshot_world_db(db, world_folder, target.id, reimport_snapshot_name, "import");
    });
    if (!snapshot) written = std::unexpected(std::move(snapshot).error());
  }
  if (written)
    written = co_await on_blocking_pool(
        [&] { return write_imported_documents(world_folder, imported, request.skip_changed); });
  mark.clear();
  // The world comes back up even when the write failed; that error is returned after this.
  if (running) {
    auto relaunched = co_await launch_world(state, target.id);
    if (!relaunched) co_return std::unexpected(std::move(relaunched).error());
  }
  if (!written) co_return std::unexpected(std::move(written).error());

  // Comes after the checks, the members and the write, which all add notes or counts to the
  // report.
  foundry::finish_report(imported.report);
  auto saved = co_await on_blocking_pool([&] { return save_import_report(world_folder, imported.report); });
  if (!saved) co_return std::unexpected(std::move(saved).error());

  // The count leaves out dropped documents but includes those skipped as changed.
  named_logger("kestu_server::import", "kestu_server")
      ->info("imported Foundry world {} world={} docs={}", summary.id, target.title, imported.documents.size());

  // The world's own compendiums become packs of the target world, under the same permit.
  std::vector<ImportedPack> packs;
  // Calls import_foundry_compendium and not run_pack_import, which would find the permit taken by
  // this very import and answer 409.
  if (request.packs) {
    auto compendiums =
        co_await on_blocking_pool([&] { return import_foundry_compendium(state, manifest, std::nullopt, target); });
    if (!compendiums) co_return std::unexpected(std::move(compendiums).error());
    packs = std::move(*compendiums);
  }
  co_return ImportOutcome{std::move(target), std::move(imported.report), std::move(packs)};
}

}  // namespace kestu::server
