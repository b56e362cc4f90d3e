/*
 * Maps Clip and Library to JSON records and reads them back from disk. Listing goes through the
 * entries of the effects folder and leaves out those without a valid record, so one damaged
 * library does not hide the others.
 */
#include "server/effects/library.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "platform/files.hpp"

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::Clip, "Clip", required("name", &T::name), required("file", &T::file),
                  required("category", &T::category), required("width", &T::width),
                  required("height", &T::height), field("ft", &T::ft, omit_when_empty));
KESTU_JSON_RECORD(kestu::server::Library, "Library", required("id", &T::id), required("title", &T::title),
                  required("version", &T::version), required("bytes", &T::bytes), required("clips", &T::clips));
}  // namespace kestu::json

namespace kestu::server {

namespace fs = std::filesystem;

std::string write_library_record(const Library& library) { return json::to_text(library); }

std::optional<Library> read_effect_library(const fs::path& entry) {
  auto text = platform::read_file(entry / "index.json");
  if (!text) return std::nullopt;
  auto library = json::read_text<Library>(*text);
  if (!library) return std::nullopt;
  return std::move(*library);
}

std::vector<Library> load_effect_libraries(const fs::path& data) {
  std::vector<Library> libraries;
  std::error_code error;
  // With an error code, a missing effects folder gives an empty list instead of an exception, and
  // an error midway keeps the libraries read so far.
  fs::directory_iterator it{data / "effects", error};
  for (fs::directory_iterator end; !error && it != end; it.increment(error))
    if (auto library = read_effect_library(it->path())) libraries.push_back(std::move(*library));
  // Directory order is unspecified, so sorting gives callers a fixed one.
  std::ranges::stable_sort(libraries, {}, &Library::id);
  return libraries;
}

}  // namespace kestu::server
