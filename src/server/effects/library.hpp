#pragma once
// An installed effect library: effects/<id>/index.json and the WebM clips beside it. The
// list is read from disk every time it is needed; nothing caches it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestu::server {

struct Clip {
  std::string name;      // "jb2a." and the words of the file name joined with "."
  std::string file;      // path inside the library folder, "/" between components
  std::string category;  // the clip's folder inside the library, lower-cased; empty at the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> ft;  // the distance the file name states
};

struct Library {
  std::string id;
  std::string title;
  std::string version;
  std::uint64_t bytes = 0;  // the WebM files the import found in its source
  std::vector<Clip> clips;
};

// Compact JSON, members in record order; `ft` left out when absent.
std::string write_library_record(const Library& library);

// The record `entry`/index.json; nothing when it cannot be read or is not a valid record.
std::optional<Library> read_effect_library(const std::filesystem::path& entry);

// Every valid record under <data>/effects, stably sorted by the bytes of the id. Blocking.
std::vector<Library> load_effect_libraries(const std::filesystem::path& data);

}  // namespace kestu::server
