/*
 * Publishes compendium packs as a pair: the SQLite file with the documents and a row in the server
 * database that describes it. Packs come from gzip content folders of installed systems, from
 * systems built on the server, or from callers of publish_pack. In each case the file is written
 * first, under the pack-writer lock, and the row follows with the entry count the write returned.
 * The row's source text is more than a label: its prefix and exact wording decide which packs may
 * be installed again or dropped.
 */
#include "server/packs/pack_writers.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/packs/pack_file.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The whole decompressed content of a gzip file; a file that is missing, unreadable or not a
// whole gzip stream is a storage failure with the file system's or zlib's text.
ApiResult<std::string> read_gzip_file(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return std::unexpected(io_error(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
  gzFile input = gzopen(file.c_str(), "rb");
  if (!input) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  std::string text;
  char buffer[1 << 15];
  while (true) {
    const int read = gzread(input, buffer, sizeof buffer);
    if (read < 0) {
      int code = 0;
      // The message belongs to the open gzFile, so it is copied into a string before gzclose frees
      // it.
      std::string message = gzerror(input, &code);
      gzclose(input);
      return std::unexpected(io_error(message));
    }
    if (read == 0) break;
    text.append(buffer, static_cast<std::size_t>(read));
  }
  int code = 0;
  const char* message = gzerror(input, &code);
  std::string failure = code != Z_OK && code != Z_STREAM_END ? std::string(message) : std::string();
  // gzread can end with 0 on a truncated file as well. gzclose reports a stream that stopped
  // midway, so its result is checked even when the reads seemed fine.
  if (gzclose(input) != Z_OK && failure.empty()) failure = "incomplete deflate stream";
  if (!failure.empty()) return std::unexpected(io_error(failure));
  return text;
}

// One Document per line; a carriage return before the line feed is dropped. A line that is not
// a document is refused with the reader's text.
ApiResult<std::vector<Document>> read_document_lines(std::string_view text) {
  std::vector<Document> docs;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line feed leaves an empty rest and ends the loop without an extra line. An empty
    // line in the middle still goes to the JSON parser.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    json::Value value = TRY(json::parse(line));
    auto doc = read_document(value);
    // Each line is parsed as a text of its own, so the position is within that line, with its
    // length as the column, and not a place in the file.
    if (!doc) return std::unexpected(api_error(400, doc.error() + " at line 1 column " + std::to_string(line.size())));
    docs.push_back(std::move(*doc));
  }
  return docs;
}

// The fallback covers an absent or non-string member; an empty string that is present is returned
// as it stands.
std::string spec_text(const json::Value& spec, const char* key, std::string_view fallback) {
  if (spec.is_object())
    if (auto found = spec.find(key); found != spec.end() && found->is_string()) return found->get<std::string>();
  return std::string(fallback);
}

std::optional<std::string> spec_optional_text(const json::Value& spec, const char* key) {
  if (spec.is_object())
    if (auto found = spec.find(key); found != spec.end() && found->is_string()) return found->get<std::string>();
  return std::nullopt;
}

// Only an explicit false hides the pack from this default; a missing value or a string such as
// "false" leaves it true.
bool spec_players(const json::Value& spec) {
  if (spec.is_object())
    if (auto found = spec.find("players"); found != spec.end() && found->is_boolean()) return found->get<bool>();
  return true;
}

std::optional<PackRow> registered_pack(AppState& state, std::string_view id) {
  auto held = state.db.hold();
  auto row = pack_by_id(held.connection, id);
  return row ? *row : std::nullopt;  // a failed lookup counts as no row
}

// Whether the built-in install writes this pack: no row, or a built row of another source,
// or the same source whose file has gone.
bool needs_install(AppState& state, const std::optional<PackRow>& row, const std::string& pack_id,
                   const std::string& source) {
  if (!row) return true;
  // A pack of any other source that happens to have the same id is left alone, even if its file is
  // gone.
  if (!starts_with(row->source, "Built-in") && !starts_with(row->source, "Built system")) return false;
  // The source text contains version and revision, so new content under the same id differs here
  // and is installed.
  if (row->source != source) return true;
  std::error_code error;
  // With an error code, exists answers false when the check itself fails, and the pack is then
  // written again.
  return !std::filesystem::exists(pack_file_path(state.data, pack_id), error);
}

}  // namespace

// Takes the database connection only for this one statement, so a slow file write does not keep it
// from others.
ApiResult<void> store_pack_row(AppState& state, const PackRow& row) {
  auto held = state.db.hold();
  TRY(upsert_pack(held.connection, row));
  return {};
}

namespace {

// The pack's file, then its row with `entries` from the written file; the caller holds the
// pack-writer lock.
ApiResult<PackRow> write_pack_and_row(AppState& state, PackRow row, const std::vector<Document>& docs) {
  // A failed file write returns here before the row is touched, so the row keeps describing the
  // pack that is still published.
  row.entries = TRY(write_pack_file(pack_file_path(state.data, row.id), docs));
  TRY(store_pack_row(state, row));
  return row;
}

}  // namespace

// For callers that do not hold the pack-writer lock yet; install_builtin_pack uses
// write_pack_and_row directly because its caller already does.
ApiResult<PackRow> publish_pack(AppState& state, PackRow row, const std::vector<Document>& docs) {
  std::lock_guard writing(state.pack_write_lock);
  return write_pack_and_row(state, std::move(row), docs);
}

// Version 4.0.0 with revision 3 gives "Built-in · SRD 5.1 / 5.2 · dnd5e 4.0.0 · r3". needs_install
// compares the whole text, so any change of wording installs the built-in packs again, and it
// looks for the "Built-in" prefix.
std::string builtin_source_text(std::string_view version, std::uint64_t revision) {
  std::string source = "Built-in";
  source += " · SRD 5.1 / 5.2 · dnd5e ";
  source += version;
  source += " · r";
  source += std::to_string(revision);
  return source;
}

ApiResult<void> install_builtin_pack(AppState& state, const std::filesystem::path& content_folder,
                                     std::string_view system_folder, const std::string& pack_id,
                                     const json::Value& spec, const std::string& source) {
  const std::string name = spec_text(spec, "name", "");
  const std::filesystem::path file = content_folder / (name + ".jsonl.gz");
  auto text = read_gzip_file(file);
  if (!text) return std::unexpected(with_context(std::move(text).error(), "reading " + file.string()));
  // All lines are read into documents before anything is written, so one refused line leaves the
  // existing file and row as they were.
  const std::vector<Document> docs = TRY(read_document_lines(*text));

  PackRow row;
  row.id = pack_id;
  row.label = spec_text(spec, "label", name);
  row.kind = spec_text(spec, "kind", "Item");
  row.system = std::string(system_folder);
  row.source = source;
  row.grp = spec_optional_text(spec, "group");
  row.players = spec_players(spec);
  row.imported = unix_now();
  // The caller holds the pack-writer lock for the decision and the write together.
  const PackRow published = TRY(write_pack_and_row(state, std::move(row), docs));
  named_logger("kestu_server::packs", "kestu_server")
      ->info("installed built-in compendium pack={} entries={}", json::log_text(pack_id), published.entries);
  return {};
}

void install_builtin_packs(AppState& state) {
  // Each folder below the installed root is handled on its own: one without a readable index is
  // passed over, and a pack that fails does not stop those after it.
  if (!state.systems.installed_root) return;
  std::error_code error;
  std::filesystem::directory_iterator folders(*state.systems.installed_root, error);
  if (error) return;
  for (const auto& entry : folders) {
    const std::filesystem::path content_folder = entry.path() / "content";
    auto index_text = platform::read_file(content_folder / "index.json");
    if (!index_text) continue;
    auto index = json::parse(*index_text);
    if (!index) {
      named_logger("kestu_server::packs", "kestu_server")
          ->warn("{}: {}", json::log_text(content_folder.string()), json::log_text(index.error().text()));
      continue;
    }
    const std::string system_folder = entry.path().filename().string();
    std::string version;
    std::uint64_t revision = 0;
    // Points into `index`, which must therefore outlive the loop over the packs.
    const json::Value* packs = nullptr;
    if (index->is_object()) {
      if (auto found = index->find("dnd5e"); found != index->end() && found->is_string()) version = found->get<std::string>();
      // A negative, fractional or missing revision is not an unsigned number and leaves 0, which
      // then appears as "r0" in the source text.
      if (auto found = index->find("revision"); found != index->end() && found->is_number_unsigned())
        revision = found->get<std::uint64_t>();
      if (auto found = index->find("packs"); found != index->end() && found->is_array()) packs = &*found;
    }
    if (!packs) continue;
    const std::string source = builtin_source_text(version, revision);
    for (const auto& spec : *packs) {
      const std::string pack_id = make_pack_id({system_folder, spec_text(spec, "name", "")});
      // Taken anew for each pack, so other writers get a turn between two installs. It must come
      // before the row lookup, or another writer could change the pack after the decision.
      std::lock_guard writing(state.pack_write_lock);
      if (!needs_install(state, registered_pack(state, pack_id), pack_id, source)) continue;
      auto installed = install_builtin_pack(state, content_folder, system_folder, pack_id, spec, source);
      if (installed) continue;
      // A pack whose content is refused is a warning; a storage failure is logged with its cause.
      if (installed.error().kind == ErrorKind::refusal)
        named_logger("kestu_server::packs", "kestu_server")
            ->warn("built-in pack not installed: {} pack={}", json::log_text(installed.error().message),
                   json::log_text(pack_id));
      else
        log_failure(installed.error(), "built-in pack not installed: pack=" + json::log_text(pack_id));
    }
  }
}

ApiResult<void> save_built_system_packs(AppState& state, const BuiltSystemPacks& system) {
  std::string title(shared::trim_white_space(system.title));
  const std::string source = "Built system · " + title + " " + system.version;
  std::vector<std::string> keep;
  // These ids must be put together exactly as row.id is below, otherwise drop_pack would remove
  // packs that are about to be rewritten.
  for (const auto& pack : system.packs) keep.push_back(system.id + "." + pack.name);
  // Packs the system no longer has go first. drop_pack takes the pack-writer lock itself, so it is
  // called before the loop takes it.
  drop_pack(state, system.id, keep);
  for (const auto& pack : system.packs) {
    PackRow row;
    row.id = system.id + "." + pack.name;
    row.label = pack.label;
    // Any kind other than "Actor" is stored as "Item".
    row.kind = pack.kind == "Actor" ? "Actor" : "Item";
    row.system = system.id;
    row.source = source;
    row.grp = title;
    row.players = true;
    row.imported = unix_now();
    std::lock_guard writing(state.pack_write_lock);
    auto written = write_pack_file(pack_file_path(state.data, row.id), pack.docs);
    if (!written) {
      ApiError failed = std::move(written).error();
      // The label tells which of several packs failed. Packs written earlier in the loop stay
      // published, and the later ones are not attempted.
      failed.message = pack.label + ": " + failed.message;
      return std::unexpected(std::move(failed));
    }
    row.entries = *written;
    TRY(store_pack_row(state, row));
  }
  return {};
}

// Removes the row and file of each pack built for this system whose id is not in `keep`; an empty
// list removes them all.
void drop_pack(AppState& state, std::string_view system_id, const std::vector<std::string>& keep) {
  std::lock_guard writing(state.pack_write_lock);
  // The pack-writer lock comes before the database here as in the publishing functions; the
  // opposite order could let two threads wait for each other.
  auto held = state.db.hold();
  auto rows = list_packs(held.connection);
  if (!rows) return;
  for (const auto& row : *rows) {
    // The system alone is not enough: a built-in or otherwise imported pack can carry the same
    // system id and must stay.
    if (row.system != system_id || !starts_with(row.source, "Built system")) continue;
    if (std::find(keep.begin(), keep.end(), row.id) != keep.end()) continue;
    (void)delete_pack_row(held.connection, row.id);
    std::error_code error;
    // The error code keeps a failed removal from throwing, so the remaining packs are still dealt
    // with.
    std::filesystem::remove(pack_file_path(state.data, row.id), error);
  }
}

}  // namespace kestu::server
