#pragma once
// Compendium pack files: one SQLite file per pack, <data>/packs/<id>.sqlite, table `entries`
// with one row per document. A pack file is written whole under "<id>.sqlite.tmp" and
// published by one rename; afterwards it is only opened read-only. These functions block:
// call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"
#include "server/db/sqlite.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

// Each part with every character but A–Z a–z 0–9 "-" "_" turned into "-", joined by ".":
// {"dnd5e", "spells"} gives "dnd5e.spells".
std::string make_pack_id(std::initializer_list<std::string_view> parts);

// <data>/packs/<id>.sqlite; the id is not checked and nothing is created.
std::filesystem::path pack_file_path(const std::filesystem::path& data, std::string_view pack_id);

// Writes `docs` as a new pack file at `path`, replacing any file there only by the final
// rename. Gives the entry count (documents without a parent that are not folders), or a
// storage failure answered 500 with the failing step's text (the file system's or the
// database's). Callers hold the application state's pack-writer lock.
ApiResult<std::int64_t> write_pack_file(const std::filesystem::path& path, const std::vector<Document>& docs);

// One row of a pack file's `entries`: the document's envelope as stored (its kind by wire
// name, its data as JSON text) and the members an index lists it by, copied out of the data.
struct PackEntryRow {
  std::string id;
  std::string kind;  // a kind this server does not know stays a name here
  std::optional<std::string> type;
  std::optional<std::string> parent;
  std::string name;
  std::optional<std::string> img;
  std::optional<std::string> folder;
  double sort = 0;
  std::string data;
};

// Calls `visit` with each top-level entry of an open pack file (with `embedded`, each entry
// inside another) in index order: by sort, then by name ignoring case.
DbResult<void> for_each_index_entry(Database& db, bool embedded,
                                    const std::function<DbResult<void>(const PackEntryRow&)>& visit);

// The pack's file opened read-only; 404 "pack file missing" for every failure to open it.
ApiResult<Database> open_pack_file(const std::filesystem::path& data, std::string_view pack_id);

// The entry and every document below it (each once, whatever the parent links say), with
// default ownership and version 0; journals and their pages come out as entries. 404 "no such entry" when nothing is found; 500 for the
// database or a data text that is not JSON.
ApiResult<std::vector<Document>> read_pack_subtree(const std::filesystem::path& data, std::string_view pack_id,
                                                   std::string_view entry_id);

// A comma-separated parameter: pieces trimmed of white space, empty pieces dropped, order
// and repeats kept; no text gives no pieces.
std::vector<std::string> split_type_list(const std::optional<std::string>& text);

}  // namespace kestu::server
