#pragma once
// One entry of the content listing (game system, content pack or compendium pack) and its
// JSON form, shared by the listing, the installer's answer and the adventure export.

#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "server/content/pack_manifest.hpp"

namespace kestu::server {

struct ContentInfo {
  std::string id;
  PackType type = PackType::theme;
  std::string version;
  std::string title;
  std::string author;
  std::string license;
  std::string description;
  std::vector<Dependency> dependencies;
  std::vector<std::string> problems;
  bool removable = false;
  std::optional<ThemeSpec> theme;
  std::optional<AdventureSpec> adventure;
};

// A content pack's entry, problems still empty.
ContentInfo content_info_of(const PackManifest& manifest, bool installed);

// The members a listing entry shares with pack.json, in their order: `id` through
// `dependencies`, into an object the caller has opened.
void write_pack_head(json::Writer& writer, const ContentInfo& info);
void write_content_info(json::Writer& writer, const ContentInfo& info);
std::string content_listing_text(const std::vector<ContentInfo>& listing);

}  // namespace kestu::server
