#pragma once
// The adventure pack folder as an export writes it: pack.json, documents.json and assets/,
// first into a work folder of the installed root, then moved into place.

#include <filesystem>
#include <string>
#include <vector>

#include "assets/store.hpp"
#include "server/adventures/selection.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {

inline constexpr std::string_view adventure_documents_file = "documents.json";
inline constexpr std::string_view adventure_assets_folder = "assets";

// pack.json's text: two-space indent, members in record order, no final line break.
std::string adventure_manifest_text(const PackManifest& manifest);

// Writes the whole pack into `work` (created with its parents): pack.json, documents.json and
// one file per asset named by its hash, copied from the store's object file. 500 "bad hash"
// for a hash that does not parse, 500 with the I/O error's text otherwise. The caller removes
// `work` whatever this gives.
ApiResult<void> write_adventure_pack(const PackManifest& manifest, const std::vector<Document>& documents,
                                     const assets::AssetStore& store, const AssetHashes& hashes,
                                     const std::filesystem::path& work);

}  // namespace kestu::server
