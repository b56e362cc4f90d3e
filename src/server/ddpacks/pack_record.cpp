/*
 * Turns a pack into the JSON text of its record and reads it back from disk. The two member tables
 * serve both directions, so a change there alters what is written and what is accepted. Reading
 * parses the file and then checks the id and the asset paths; writing makes no such checks.
 */
#include "server/ddpacks/pack_record.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "platform/files.hpp"
#include "server/content/pack_manifest.hpp"

namespace kestu::json {
// The order here is the order in the file. Kind and folder must be present even when they are
// empty strings.
KESTU_JSON_RECORD(kestu::server::PackAsset, "PackAsset", required("file", &T::file), required("kind", &T::kind),
                  required("name", &T::name), required("folder", &T::folder),
                  field("tags", &T::tags, omit_when_empty), field("thumb", &T::thumb, omit_when_empty));
// Adding a required member makes records already on disk invalid, and their packs drop out of the
// list.
KESTU_JSON_RECORD(kestu::server::Pack, "Pack", required("id", &T::id), required("name", &T::name),
                  required("author", &T::author), required("version", &T::version),
                  required("keywords", &T::keywords), required("source", &T::source),
                  required("bytes", &T::bytes), required("skipped", &T::skipped), required("assets", &T::assets));
}  // namespace kestu::json

namespace kestu::server {

// The top must end in "/", or "textures" would also admit "textures2/a.png". Its own name is
// checked as the first part: "textures/../index.json" passes "textures" and fails at "..", and
// "textures/" alone fails on the empty last part.
bool is_plain_pack_path(std::string_view path, std::string_view top) {
  if (!path.starts_with(top) || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string write_pack_record(const Pack& pack) { return json::to_text(pack); }

std::optional<Pack> read_pack_record(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / "index.json");
  if (!text) return std::nullopt;
  auto pack = json::read_text<Pack>(*text);
  if (!pack || !is_pack_id(pack->id)) return std::nullopt;
  for (const PackAsset& asset : pack->assets) {
    if (!is_plain_pack_path(asset.file, "textures/")) return std::nullopt;
    if (asset.thumb && !is_plain_pack_path(*asset.thumb, "thumbnails/")) return std::nullopt;
  }
  return std::move(*pack);
}

}  // namespace kestu::server
