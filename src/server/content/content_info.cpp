#include "server/content/content_info.hpp"

#include "server/content/pack_records.hpp"

namespace kestu::server {
namespace {

// What a listing entry adds after the head it shares with pack.json.
constexpr auto listing_members = std::make_tuple(
    json::field("problems", &ContentInfo::problems), json::field("removable", &ContentInfo::removable),
    json::field("theme", &ContentInfo::theme, json::omit_when_empty),
    json::field("adventure", &ContentInfo::adventure, json::omit_when_empty));

}  // namespace

ContentInfo content_info_of(const PackManifest& manifest, bool installed) {
  return ContentInfo{manifest.id,          manifest.type,   manifest.version,     manifest.title,
                     manifest.author,      manifest.license, manifest.description, manifest.dependencies,
                     {},                   installed,        manifest.theme,       manifest.adventure};
}

void write_pack_head(json::Writer& writer, const ContentInfo& info) {
  // `id` through `dependencies`; a dependency's `version` only when given, `optional` only when true.
  static constexpr auto head_members = std::make_tuple(
      json::field("id", &ContentInfo::id), json::field("type", &ContentInfo::type),
      json::field("version", &ContentInfo::version), json::field("title", &ContentInfo::title),
      json::field("author", &ContentInfo::author), json::field("license", &ContentInfo::license),
      json::field("description", &ContentInfo::description), json::field("dependencies", &ContentInfo::dependencies));
  json::write_members(writer, info, head_members);
}

void write_content_info(json::Writer& writer, const ContentInfo& info) {
  writer.begin_object();
  write_pack_head(writer, info);
  json::write_members(writer, info, listing_members);
  writer.end_object();
}

std::string content_listing_text(const std::vector<ContentInfo>& listing) {
  // Room for a typical entry each, so a long listing is not copied over and over as it grows.
  constexpr std::size_t typical_entry_bytes = 384;
  std::string out;
  out.reserve(listing.size() * typical_entry_bytes);
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& info : listing) write_content_info(writer, info);
  writer.end_array();
  return out;
}

}  // namespace kestu::server
