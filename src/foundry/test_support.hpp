#pragma once
// Test and benchmark helpers: LevelDB stores written by the real classic-level (Node) at run
// time, a store held open by a live Node process, scratch folders and a recording sink.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundry/converter.hpp"
#include "json/json.hpp"
#include "testing/fixtures.hpp"

extern char** environ;

namespace kestu::foundry::testing {

namespace fs = std::filesystem;

inline fs::path store_script() { return fs::path(KESTU_SOURCE_DIR) / "tests/peers/leveldb_store.mjs"; }

using test_support::ScratchFolder;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

using StoreEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a store with classic-level; `compact` moves the entries out of the log into tables.
inline bool write_store(const fs::path& folder, const StoreEntries& entries, bool compact) {
  json::Value contents = json::Value::object();
  contents["compact"] = compact;
  contents["entries"] = json::Value::array();
  for (const auto& [key, value] : entries) contents["entries"].push_back(json::Value::array({key, value}));
  fs::path contents_file = folder.string() + ".contents.json";
  std::ofstream(contents_file) << json::write(contents);
  std::string command = "node '" + store_script().string() + "' write '" + folder.string() + "' '" +
                        contents_file.string() + "'";
  bool ok = std::system(command.c_str()) == 0;
  fs::remove(contents_file);
  return ok;
}

// A Node process that holds a store open (and its LOCK taken) until destroyed.
struct HeldStore {
  pid_t pid = -1;
  int to_child = -1;

  explicit HeldStore(const fs::path& folder) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = store_script().string(), path = folder.string();
    char node[] = "node", hold[] = "hold";
    char* argv[] = {node, script.data(), hold, path.data(), nullptr};
    if (posix_spawnp(&pid, "node", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "ready") pid = -1;
  }
  bool ready() const { return pid > 0; }
  ~HeldStore() {
    if (to_child >= 0) ::close(to_child);  // stdin ends: the holder closes the store and exits
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Every file a sink was handed, answering a reference made from the name.
struct RecordingSink : AssetSink {
  std::vector<std::pair<std::string, std::size_t>> calls;  // name, byte count
  std::optional<std::uint64_t> max_size;

  AssetOutcome store(std::span<const std::byte> bytes, std::string_view name) override {
    calls.emplace_back(std::string(name), bytes.size());
    if (name.starts_with("unsupported")) return AssetUnsupported{};
    if (name.starts_with("broken")) return AssetFailed{"cannot decode"};
    std::string stem(name.substr(0, name.rfind('.')));
    std::string extension = name.ends_with(".svg") ? "png" : std::string(name.substr(name.rfind('.') + 1));
    return AssetStored{"asset:" + stem + "." + extension};
  }
  std::optional<std::string> refuse_size(std::uint64_t size) const override {
    if (max_size && size > *max_size) return std::string("file is too large");
    return std::nullopt;
  }
};

// A run over a manifest (no Data folder unless a test sets one) with a recording sink.
struct ConversionRun {
  FoundryManifest manifest;
  RecordingSink sink;
  Converter converter{ImportReport{}, manifest, sink};
};

// The import note about `what`, or null when there is none.
inline const Note* find_note(const ImportReport& report, std::string_view what) {
  for (const auto& note : report.notes) {
    if (note.what == what) return &note;
  }
  return nullptr;
}

}  // namespace kestu::foundry::testing
