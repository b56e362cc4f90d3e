/*
 * Copies the WebM files of a folder on the server into data/effects/{id} and records them as a
 * library of described clips. claim_effects_import marks the job running,
 * start_effects_import_thread hands it to a thread, and run_effects_import there calls
 * import_effect_library and ends the job. The job record is shared with the routes under
 * job_mutex, while worker_mutex guards the thread object. Clips are described from the copied
 * files: parse_clip_name takes name, size and distance from the file name, and the file's start is
 * read only when the name has no size.
 */
#include "server/effects/import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "assets/sniff.hpp"
#include "html/tag_scanner.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/ddpacks/pack_record.hpp"
#include "server/ddpacks/pck.hpp"
#include "server/settings/config.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view clip_prefix = "jb2a";
// Describing a clip reads at most this much of its start.
constexpr std::size_t probe_bytes = 262144;
constexpr std::string_view effects_import_running = "an effects import is already running";
constexpr std::string_view effects_deleting = "an effect library is being deleted";
constexpr std::string_view shutting_down = "the server is shutting down";
constexpr std::string_view stopped_for_shutdown = "the import stopped: the server is shutting down";

// A refusal of the import: the job's error shows its text; no route answers its status.
std::unexpected<ApiError> refused(std::string_view text) { return std::unexpected(api_error(400, text)); }

// One or more decimal digits behind an optional "+", at most 4294967295.
std::optional<std::uint32_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the next step stays below 2^36 and can't overflow: 4294967296 is
    // refused at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "webm" in any case after the last ".", a name whose only "." leads having no extension.
bool has_webm_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return html::ascii_lowercase(name.substr(dot + 1)) == "webm";
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The id becomes a folder name under data/effects, so "/" and "." can't be part of it.
bool is_library_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

struct FolderKey {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderKey&) const = default;
};

void collect_webm_files_once(const fs::path& root, const fs::path& folder, std::vector<fs::path>& found,
                             std::set<FolderKey>& entered) {
  struct stat info{};
  // stat follows links, so a link back to a parent folder has a key already in the set and the
  // walk ends there instead of going round. A folder that stat fails on is passed over.
  if (::stat(folder.c_str(), &info) != 0 || !entered.insert({info.st_dev, info.st_ino}).second) return;
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it{folder, error};
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(it->path());
  // A directory gives its entries in no fixed order; sorting by the bytes of the names makes each
  // run list the files alike.
  std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& entry : entries) {
    std::error_code status_error;
    auto status = fs::status(entry, status_error);
    if (!status_error && fs::is_directory(status)) {
      collect_webm_files_once(root, entry, found, entered);
      continue;
    }
    if (has_webm_extension(entry.filename().native())) found.push_back(entry.lexically_relative(root));
  }
}

struct ModuleManifest {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> version;
};

// A missing or unreadable module.json, or one that isn't an object, gives an empty manifest
// instead of a failure, and a member that isn't a string counts as absent.
ModuleManifest read_manifest(const fs::path& source) {
  ModuleManifest manifest;
  auto text = platform::read_file(source / "module.json");
  if (!text) return manifest;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return manifest;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto member = value->find(name);
    if (member == value->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  manifest.id = text_member("id");
  manifest.title = text_member("title");
  manifest.version = text_member("version");
  return manifest;
}

void set_job(EffectsState& effects, auto change) {
  std::lock_guard lock(effects.job_mutex);
  change(effects.job);
}

// Whether the target holds the source's copy already: same size and same modification time.
bool already_in_place(const fs::path& target, std::uint64_t size, const std::optional<fs::file_time_type>& modified) {
  std::error_code error;
  auto target_size = fs::file_size(target, error);
  if (error || target_size != size || !modified) return false;
  auto target_modified = fs::last_write_time(target, error);
  return !error && target_modified == *modified;
}

}  // namespace

// Splits the stem at spaces, "-" and "_" and sorts each piece into size, distance or word. With
// the prefix jb2a, "Fire_Bolt-01_30ft_1600x400" gives the name jb2a.fire.bolt.01, 30 feet and 1600
// by 400. A later size or distance replaces an earlier one.
std::optional<ClipNameParts> parse_clip_name(std::string_view prefix, std::string_view stem) {
  ClipNameParts parts;
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= stem.size();) {
    auto at = stem.find_first_of(" -_", start);
    std::string_view piece = stem.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) {
      std::string lower = ascii_lower(std::string(piece));
      auto x = lower.find('x');
      std::optional<std::uint32_t> width, height;
      // An "x" alone proves nothing: in "explosion" the part before it is "e", no number, so the
      // piece stays a word.
      if (x != std::string::npos && x > 0) {
        width = read_count(std::string_view(lower).substr(0, x));
        height = read_count(std::string_view(lower).substr(x + 1));
      }
      if (width && height) {
        parts.size = ClipSize{*width, *height};
      } else if (auto feet = lower.size() > 2 && lower.ends_with("ft")
                                 ? read_count(std::string_view(lower).substr(0, lower.size() - 2))
                                 : std::nullopt) {
        // Only behind a number: "left" ends in "ft" too, but "le" isn't a count, so it is a word.
        parts.ft = feet;
      } else {
        words.push_back(std::move(lower));
      }
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // A stem made up of sizes and distances, such as "30ft_400x400", leaves nothing to name the clip
  // by.
  if (words.empty()) return std::nullopt;
  parts.name = std::string(prefix);
  for (const std::string& word : words) parts.name += "." + word;
  return parts;
}

void collect_webm_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& found) {
  std::set<FolderKey> entered;
  collect_webm_files_once(root, folder, found, entered);
}

std::optional<Clip> probe_effect_file(const fs::path& library_folder, std::string_view prefix,
                                      const fs::path& relative) {
  const std::string file_name = relative.filename().native();
  auto dot = file_name.rfind('.');
  std::string_view stem = std::string_view(file_name).substr(0, dot);
  if (!shared::is_valid_utf8(stem)) return std::nullopt;
  auto parts = parse_clip_name(prefix, stem);
  if (!parts) return std::nullopt;
  ClipSize size;
  if (parts->size) {
    size = *parts->size;
  } else {
    std::ifstream in(library_folder / relative, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(probe_bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.bad()) return std::nullopt;
    // A file shorter than probe_bytes sets eof and fail but not bad; gcount tells how much of the
    // buffer is real.
    head.resize(static_cast<std::size_t>(in.gcount()));
    auto found = assets::webm_dimensions(head);
    if (!found) return std::nullopt;
    size = ClipSize{found->width, found->height};
  }
  Clip clip;
  clip.name = std::move(parts->name);
  std::vector<std::string> components;
  for (const fs::path& component : relative) components.push_back(lossy_utf8(component.native()));
  // "Fire/Bolt/Red.webm" gives that same path as `file` and "fire/bolt" as `category`. `file`
  // keeps its case because the URL is made from it; a clip at the top has an empty category.
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) clip.file += '/';
    clip.file += components[i];
    if (i + 1 < components.size()) {
      if (i > 0) clip.category += '/';
      clip.category += ascii_lower(components[i]);
    }
  }
  clip.width = size.width;
  clip.height = size.height;
  clip.ft = parts->ft;
  return clip;
}

std::vector<Clip> build_clip_list(const fs::path& library_folder, std::string_view prefix) {
  std::vector<fs::path> files;
  collect_webm_files(library_folder, library_folder, files);
  std::vector<Clip> clips;
  for (const fs::path& relative : files)
    if (auto clip = probe_effect_file(library_folder, prefix, relative)) clips.push_back(std::move(*clip));
  // std::nullopt orders before every distance.
  std::ranges::stable_sort(clips, [](const Clip& a, const Clip& b) {
    if (a.name != b.name) return a.name < b.name;
    // Clips equal in both keep the path order of the walk, thanks to the stable sort.
    return a.ft < b.ft;
  });
  return clips;
}

ApiResult<Library> import_effect_library(const fs::path& data, const fs::path& source, EffectsState& effects) {
  ModuleManifest manifest = read_manifest(source);
  std::string id = manifest.id ? *manifest.id : lossy_utf8(source.filename().native());
  // A path with a slash at its end has no file name: for "/srv/jb2a/" the id comes from the parent
  // path, "/srv/jb2a".
  if (!manifest.id && !source.has_filename()) id = lossy_utf8(source.parent_path().filename().native());
  id = ascii_lower(std::move(id));
  if (!is_library_id(id)) return refused(fmt::format("{}: not a usable library id", id));

  std::vector<fs::path> files;
  collect_webm_files(source, source, files);
  if (files.empty()) return refused(fmt::format("no WebM files under {}", lossy_utf8(source.native())));
  set_job(effects, [&](EffectImportJob& job) {
    job.library = id;
    job.error.reset();
    job.total = files.size();
    job.done = 0;
    job.running = true;
  });

  const fs::path library_folder = data / "effects" / id;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Every copy is complete under its own name or still under its "part" name: a stop here
    // leaves no clip half written.
    if (effects.stop.load()) return refused(stopped_for_shutdown);
    const fs::path from = source / files[i];
    const fs::path target = library_folder / files[i];
    std::error_code error;
    std::uint64_t size = fs::file_size(from, error);
    if (error) size = 0;
    const fs::file_time_type stamp = fs::last_write_time(from, error);
    std::optional<fs::file_time_type> modified;
    if (!error) modified = stamp;
    // Unchanged files are passed over but still counted, so an import that was stopped goes on
    // where it left off when it is started again.
    if (!already_in_place(target, size, modified)) {
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(with_context(io_error(error), "creating " + target.parent_path().string()));
      // The part file is in the target's own folder, so the rename stays within one file system
      // and swaps the whole file in at once. The walk doesn't list it, as it no longer ends in
      // "webm".
      fs::path part = target;
      part.replace_extension("part");
      fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
      // The copy carries the source's time, so a later import can tell it is unchanged.
      if (!error && modified) fs::last_write_time(part, *modified, error);
      if (error)
        return std::unexpected(with_text_prefix(with_context(io_error(error), "copying " + from.string() + " to " + part.string()),
                                                lossy_utf8(files[i].native()) + ": "));
      fs::rename(part, target, error);
      if (error) return std::unexpected(with_context(io_error(error), "renaming " + part.string()));
    }
    set_job(effects, [&](EffectImportJob& job) { job.done = i + 1; });
    bytes += size;
  }

  // The record comes last: a first import that stops on the way leaves no index.json, and without
  // it the delete route finds no library.
  Library library;
  library.id = id;
  library.title = manifest.title.value_or(id);
  library.version = manifest.version.value_or("");
  library.bytes = bytes;
  // Read from the library folder and not the source, so clips of earlier imports that the source
  // no longer has are listed too.
  library.clips = build_clip_list(library_folder, clip_prefix);
  // A listing meanwhile meets the old record or the new one, never half of one.
  TRY(write_settings_file(library_folder / "index.json", write_library_record(library)));
  return library;
}

void run_effects_import(const std::shared_ptr<AppState>& state, const fs::path& source) {
  EffectsState& effects = effects_state(*state);
  auto imported = import_effect_library(state->data, source, effects);
  // Taken only now, because the import locks job_mutex itself for its progress and a std::mutex
  // can't be locked twice by one thread.
  std::lock_guard lock(effects.job_mutex);
  effects.job.running = false;
  if (!imported) {
    log_failure(imported.error(), "effect library import");
    effects.job.error = std::move(imported).error().message;
    return;
  }
  named_logger("kestu_server::effects")
      ->info("imported effects library={} clips={}", imported->id, imported->clips.size());
}

// Test and mark happen under one lock, so of two requests at once only one gets the job. Success
// wipes the last import's id, counts and error.
ApiResult<void> claim_effects_import(EffectsState& effects) {
  std::lock_guard lock(effects.job_mutex);
  if (effects.job.running) return std::unexpected(api_error(409, effects_import_running));
  if (effects.deleting) return std::unexpected(api_error(409, effects_deleting));
  if (effects.stop.load()) return std::unexpected(api_error(503, shutting_down));
  effects.job = EffectImportJob{};
  effects.job.running = true;
  return {};
}

// Undoes a claim that wasn't released. With an empty `failure` the job's error stays as it is.
EffectsClaim::~EffectsClaim() {
  if (!effects) return;
  std::lock_guard lock(effects->job_mutex);
  effects->job.running = false;
  if (!failure.empty()) effects->job.error = std::move(failure);
}

ApiResult<void> start_effects_import_thread(const std::shared_ptr<AppState>& state, fs::path source,
                                            EffectsClaim& claim) {
  EffectsState& effects = effects_state(*state);
  // Covers the join and the new thread together, as stop_effects_import uses the same thread
  // object. Assigning to a std::thread that is still joinable would end the process.
  std::lock_guard lock(effects.worker_mutex);
  // The last import's thread has set the job idle; it is at most returning now.
  if (effects.worker.thread.joinable()) effects.worker.thread.join();
  try {
    // The thread owns a share of the application state, so the state can't go away under a running
    // import.
    effects.worker.thread = std::thread([keep = std::shared_ptr<AppState>(state), source = std::move(source)]() mutable {
      run_effects_import(keep, source);
      keep.reset();
    });
  } catch (const std::system_error& error) {
    // The same text goes to the caller and, through the claim's destructor, into the job's error.
    claim.failure = fmt::format("the import could not start ({})", error.what());
    return std::unexpected(api_error(500, claim.failure));
  }
  claim.release();
  return {};
}

void stop_effects_import(EffectsState& effects) {
  // Raised before the join, so the import ends at the next file and the join doesn't wait for the
  // whole library. Nothing here lowers it again, so later claims are refused.
  effects.stop.store(true);
  std::lock_guard lock(effects.worker_mutex);
  // A thread can't join itself, so on the import's own thread only the flag is set.
  if (effects.worker.thread.joinable() && effects.worker.thread.get_id() != std::this_thread::get_id())
    effects.worker.thread.join();
}

EffectImportJob copy_effects_job(EffectsState& effects) {
  std::lock_guard lock(effects.job_mutex);
  return effects.job;
}

json::Value write_effects_job(const EffectImportJob& job) {
  json::Value out = json::Value::object();
  out["running"] = job.running;
  out["library"] = job.library ? json::Value(*job.library) : json::Value(nullptr);
  out["total"] = job.total;
  out["done"] = job.done;
  out["error"] = job.error ? json::Value(*job.error) : json::Value(nullptr);
  return out;
}

}  // namespace kestu::server
