/*
 * Writes an adventure as a folder on disk: the manifest, the document list and a copy of each
 * referenced asset. The folders are created first because the later writes need them, and the
 * first failure ends the work with an error, leaving whatever was already written in place. The
 * manifest text is built separately as a string, so it can be had without touching the disk.
 */
#include "server/adventures/pack_writer.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "json/writer.hpp"
#include "platform/try.hpp"
#include "platform/files.hpp"
#include "server/content/content_info.hpp"
#include "server/content/pack_records.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view text_bad_hash = "bad hash";

// What pack.json adds after the head it shares with the content listing.
constexpr auto adventure_member =
    std::make_tuple(json::field("adventure", &ContentInfo::adventure, json::omit_when_empty));

// Replaces the file's whole content. The descriptor is closed before the write result is looked
// at, so a failed write does not leak it; a write error is reported ahead of a close error.
ApiResult<void> write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error(std::error_code(errno, std::system_category())));
  auto written = platform::write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  TRY(std::move(written));
  // Closing can be the first moment a delayed write error shows up, so its failure counts as a
  // failed write.
  if (!closed) return std::unexpected(io_error(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace

std::string adventure_manifest_text(const PackManifest& manifest) {
  const ContentInfo info = content_info_of(manifest, false);
  std::string out;
  json::Writer writer{out, true};
  writer.begin_object();
  write_pack_head(writer, info);
  json::write_members(writer, info, adventure_member);
  writer.end_object();
  return out;
}

ApiResult<void> write_adventure_pack(const PackManifest& manifest, const std::vector<Document>& documents,
                                     const assets::AssetStore& store, const AssetHashes& hashes, const fs::path& work) {
  std::error_code error;
  const fs::path assets_folder = work / adventure_assets_folder;
  // Creates `work` along with the assets folder inside it, so it has to run before pack.json is
  // written.
  fs::create_directories(assets_folder, error);
  if (error) return std::unexpected(io_error(error));
  TRY(write_file(work / "pack.json", adventure_manifest_text(manifest)));
  std::string listing;
  write_document_list(listing, documents);
  TRY(write_file(work / adventure_documents_file, listing));
  for (const std::string& hash : hashes) {
    // The text must parse as a hash before it is used as a file name under the assets folder.
    auto parsed = assets::parse_content_hash(hash);
    if (!parsed) return std::unexpected(api_error(500, text_bad_hash));
    fs::copy_file(store.object_path(*parsed), assets_folder / hash, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(io_error(error));
  }
  return {};
}

}  // namespace kestu::server
