#include "server/content/content_info.hpp"

#include "server/content/pack_records.hpp"

namespace kestu::server {
namespace {

void write_text_member(json::Writer& writer, std::string_view name, std::string_view text) {
  writer.key(name);
  writer.string(text);
}

}  // namespace

ContentInfo content_info_of(const PackManifest& manifest, bool installed) {
  return ContentInfo{manifest.id,          manifest.type,   manifest.version,     manifest.title,
                     manifest.author,      manifest.license, manifest.description, manifest.dependencies,
                     {},                   installed,        manifest.theme,       manifest.adventure};
}

void write_dependency(json::Writer& writer, const Dependency& dependency) {
  writer.begin_object();
  write_text_member(writer, "id", dependency.id);
  if (dependency.version) write_text_member(writer, "version", *dependency.version);
  if (dependency.optional) {
    writer.key("optional");
    writer.boolean(true);
  }
  writer.end_object();
}

void write_pack_head(json::Writer& writer, const ContentInfo& info) {
  write_text_member(writer, "id", info.id);
  write_text_member(writer, "type", pack_type_name(info.type));
  write_text_member(writer, "version", info.version);
  write_text_member(writer, "title", info.title);
  write_text_member(writer, "author", info.author);
  write_text_member(writer, "license", info.license);
  write_text_member(writer, "description", info.description);
  writer.key("dependencies");
  writer.begin_array();
  for (const auto& dependency : info.dependencies) write_dependency(writer, dependency);
  writer.end_array();
}

void write_content_info(json::Writer& writer, const ContentInfo& info) {
  writer.begin_object();
  write_pack_head(writer, info);
  writer.key("problems");
  writer.begin_array();
  for (const auto& problem : info.problems) writer.string(problem);
  writer.end_array();
  writer.key("removable");
  writer.boolean(info.removable);
  if (info.theme) {
    writer.key("theme");
    json::write(writer, *info.theme);
  }
  if (info.adventure) {
    writer.key("adventure");
    json::write(writer, *info.adventure);
  }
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
