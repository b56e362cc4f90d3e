/*
 * Turns one pack file into an installed folder of loose pictures with an index.json record.
 * import_ddpack reads the file's entry table, finds the pack's description and settles its id,
 * then walks the entries once, copying pictures into a dotted work folder and collecting tags,
 * picture paths and thumbnail names. build_pack_assets joins those three collections, and must
 * wait for the end of the walk because tags and thumbnails may come after their pictures. Renames
 * then swap the finished folder in, so a failure before them leaves an installed pack untouched.
 */
#include "server/ddpacks/install.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "html/tag_scanner.hpp"
#include "json/record.hpp"
#include "server/content/pack_manifest.hpp"
#include "server/ddpacks/pck.hpp"
#include "platform/closed_on_exit.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::PackJson, "PackJson", field("id", &T::id), field("name", &T::name),
                  field("author", &T::author), field("version", &T::version), field("keywords", &T::keywords),
                  field("allow_3rd_party_mapping_software_to_read", &T::allow_3rd_party_mapping_software_to_read));

// The tags file's shape, tag name to picture paths, as in {"tags": {"Trees":
// ["textures/objects/oak.png"]}}. read_tags turns it round into path to tag names.
struct PackTags {
  std::map<std::string, std::vector<std::string>> tags;
};
KESTU_JSON_RECORD(PackTags, "Tags", field("tags", &T::tags));
}  // namespace kestu::json

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view packs_prefix = "res://packs/";
constexpr std::string_view tags_file = "data/default.dungeondraft_tags";
constexpr std::size_t copy_chunk = 1 << 20;
// The least length at which is_picture_bytes accepts a WebP; with a shorter head every WebP would
// be turned down.
constexpr std::size_t sniff_length = 13;

// Wider than JSON's own white space: form feed and vertical tab count too.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Leaves out every "," whose next non-blank character closes an object or array.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      // Looks ahead with its own index, so the blanks after a dropped comma are still copied: "[1,
      // 2, ]" becomes "[1, 2 ]".
      std::size_t next = i + 1;
      while (next < text.size() && is_json_space(text[next])) ++next;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) continue;
    }
    out += text[i];
  }
  return out;
}

// Words split at white space, joined by single blanks.
std::string join_words(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = at;
    char32_t c = shared::next_scalar(text, at);
    if (shared::is_white_space(c)) {
      // A blank is only noted here and written before the next word, so leading and trailing white
      // space never reaches the result.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    // Appends the scalar's original bytes, which keeps multi-byte characters as they were.
    out.append(text.substr(start, at - start));
  }
  return out;
}

// Gives at least one part, even for empty text, so callers may use back(). Empty parts are kept:
// "a,,b" gives three. The parts are views and must not outlive `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A relative path of plain names: no empty, "." or ".." component, no root, no "\" and no NUL
// (a NUL would cut the path short at the file system).
bool is_plain_relative(std::string_view path) { return is_plain_pack_path(path, ""); }

// Reports failure as a value instead of throwing, in the signature InstallControl::rename has, so
// either can be used for the swap.
std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A picture that can't be written: "{relative}: {system's text}", a storage failure.
ApiError os_failure(std::string_view relative, int code) {
  const std::string text =
      fmt::format("{}: {}", relative, io_error(std::error_code(code, std::system_category())).message);
  return storage_failure(500, text, "writing " + text);
}

// The pack's own content refused, in a whole sentence.
ApiError pack_refusal(std::string_view text) { return api_error(400, text); }

// Copies the entry's bytes into `out`: in the kernel from the pack file (copy_file_range),
// with no buffer of ours; through one copy_chunk buffer where the file systems can't. A pack
// that ends inside the entry fails as read_pck_entry does.
ApiResult<void> copy_entry_bytes(PckIndex& index, const PckEntry& entry, int out, std::string_view relative) {
  int in = ::fileno(index.file.get());
  // The kernel reads from this position and advances it, leaving the descriptor's own offset
  // alone; what was read for sniffing therefore doesn't shift the copy.
  auto position = static_cast<off_t>(entry.offset);
  std::uint64_t left = entry.size;
  while (left > 0) {
    ssize_t moved = ::copy_file_range(in, &position, out, nullptr, static_cast<std::size_t>(left), 0);
    if (moved > 0) {
      left -= static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    // These four codes mean that this kind of copy isn't possible here, so the buffered copy takes
    // over. Any other error, such as a full disk, ends the copy at once.
    if (moved < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return std::unexpected(os_failure(relative, errno));
    break;  // 0: the pack ends early, which the read below reports in its own words
  }
  if (left == 0) return {};
  // Only the remainder goes through the buffer: for an entry of 500 bytes at offset 1000 with 300
  // already moved, that is 200 bytes from 1300. The output descriptor's offset already stands
  // after the moved part.
  PckEntry rest = entry;
  rest.offset = static_cast<std::uint64_t>(position);
  rest.size = left;
  ApiResult<void> written;
  auto read = read_pck_entry_chunks(index, rest, copy_chunk, [&](std::string_view piece) {
    // The callback can only answer yes or no, so the write error itself is kept in `written` for
    // the return below.
    if (auto wrote = platform::write_all(out, piece); !wrote) written = std::unexpected(os_failure(relative, wrote.error().value()));
    return written.has_value();
  });
  if (!read) return read;
  return written;
}

// Copies one picture or thumbnail into `target` after sniffing its first bytes; the picture
// is never held in memory. Result: whether it was a picture (and so stored), or the failure.
ApiResult<bool> copy_if_picture(PckIndex& index, const PckEntry& entry, const fs::path& target,
                                std::string_view relative) {
  TRY(pck_detail::seek_to_entry(index, entry));
  // The minimum is taken in 64 bits before the cast. An entry shorter than the sniff length gives
  // a shorter head, which the picture check can handle.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, sniff_length)), '\0');
  TRY(pck_detail::read_exactly(index, entry, head.data(), head.size()));
  // Returns before any folder or file is made, so an entry that is no picture leaves no trace in
  // the work folder.
  if (!is_picture_bytes(head)) return false;
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(with_context(io_error(error), "creating " + target.parent_path().string()));
  platform::ClosedOnExit out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return std::unexpected(os_failure(relative, errno));
  TRY(copy_entry_bytes(index, entry, out.fd, relative));
  // Closed by hand because a write error may only show at close. The exchange leaves -1 in `out`,
  // so its destructor doesn't hold a descriptor that is already closed.
  if (::close(std::exchange(out.fd, -1)) != 0) return std::unexpected(os_failure(relative, errno));
  return true;
}

}  // namespace

std::expected<PackJson, json::Error> read_pack_json(std::string_view text) { return json::read_text<PackJson>(text); }

TagMap read_tags(std::string_view bytes) {
  TagMap map;
  auto tags = json::read_text<json::PackTags>(bytes);
  // Tags are optional: an unreadable file gives an empty map and the import goes on.
  if (!tags) return map;
  for (const auto& [tag, paths] : tags->tags)
    for (std::string_view path : paths) {
      while (path.starts_with("res://")) path.remove_prefix(6);
      map[std::string(path)].push_back(tag);
    }
  for (auto& [path, names] : map) {
    // Sorting has to come first, since unique drops only neighbouring duplicates.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return map;
}

bool is_picture_name(std::string_view relative_path) {
  std::string lower = html::ascii_lowercase(relative_path);
  return lower.ends_with(".png") || lower.ends_with(".webp") || lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

bool is_picture_bytes(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG") || bytes.starts_with("\xFF\xD8\xFF")) return true;
  // A WebP begins with "RIFF", four size bytes and then "WEBP" at offset 8.
  return bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

// Derives each asset from its path alone: "textures/objects/trees/big/old_oak-1.png" gives kind
// "objects", folder "trees/big" and name "old oak 1". The assets keep the order of `pictures`; the
// caller sorts them.
std::vector<PackAsset> build_pack_assets(const std::vector<StoredPicture>& pictures,
                                         const std::set<std::string>& thumbnails, TagMap tags) {
  std::vector<PackAsset> assets;
  assets.reserve(pictures.size());
  for (const StoredPicture& picture : pictures) {
    PackAsset asset;
    auto segments = split(picture.relative_path, '/');
    std::string_view file_name = segments.back();
    // A picture directly under textures/ has only two segments, so its kind and folder keep their
    // defaults.
    if (segments.size() >= 3) {
      asset.kind = html::ascii_lowercase(segments[1]);
      for (std::size_t i = 2; i + 1 < segments.size(); ++i) {
        if (i > 2) asset.folder += '/';
        asset.folder.append(segments[i]);
      }
    }
    auto dot = file_name.rfind('.');
    // Only the last extension goes: "a.b.png" keeps "a.b".
    std::string stem(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
    std::ranges::replace(stem, '_', ' ');
    std::ranges::replace(stem, '-', ' ');
    asset.name = join_words(stem);
    std::string thumb = fmt::format("thumbnails/{}.png", md5_hex(picture.table_path));
    if (thumbnails.contains(thumb)) asset.thumb = std::move(thumb);
    if (auto found = tags.find(picture.relative_path); found != tags.end()) {
      // `tags` is this function's own copy, so the names can be moved out of it.
      asset.tags = std::move(found->second);
      tags.erase(found);
    }
    asset.file = picture.relative_path;
    assets.push_back(std::move(asset));
  }
  return assets;
}

ApiResult<Pack> import_ddpack(const fs::path& data, const fs::path& pack_file, const InstallControl& control) {
  PckIndex index = TRY(read_pck_index(pack_file));
  const std::string& source = index.source;

  auto json_entry = std::ranges::find_if(index.entries, [](const PckEntry& entry) {
    if (!entry.path.starts_with(packs_prefix)) return false;
    std::string_view rest = std::string_view(entry.path).substr(packs_prefix.size());
    return rest.size() >= 5 && rest.ends_with(".json") && rest.find('/') == std::string_view::npos;
  });
  if (json_entry == index.entries.end()) return std::unexpected(pack_refusal(fmt::format("{}: no pack.json inside", source)));
  // Byte order marks are cut from the front below, since the JSON grammar has no place for them.
  std::string text = lossy_utf8(TRY(read_pck_entry(index, *json_entry)));
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto description = read_pack_json(text);
  if (!description) {
    // Tried only after the plain read has failed, so valid JSON is never altered. If this fails
    // too, the message gives the first error, which is about the text as the pack has it.
    auto repaired = read_pack_json(without_trailing_commas(text));
    if (!repaired)
      return std::unexpected(
          pack_refusal(fmt::format("{}: its pack.json can't be read ({})", source, description.error().text())));
    description = std::move(repaired);
  }

  std::string id = description->id;
  if (id.empty()) {
    std::string_view rest = std::string_view(json_entry->path).substr(packs_prefix.size());
    while (rest.ends_with(".json")) rest.remove_suffix(5);
    id = rest;
  }
  // Must come before any path is built, because the id becomes a folder name below.
  if (!is_pack_id(id)) return std::unexpected(pack_refusal(fmt::format("{}: {} is not a usable pack id", source, id)));
  std::string name(shared::trim_white_space(description->name));
  if (name.empty()) name = id;
  // Only an explicit false refuses. When the field is absent the optional is empty, which doesn't
  // equal false, and the import goes on.
  if (description->allow_3rd_party_mapping_software_to_read == false)
    return std::unexpected(pack_refusal(fmt::format(
        "{}{}: its author doesn't allow other mapping software to read it, so it wasn't imported", name,
        description->author.empty() ? std::string() : fmt::format(" by {}", description->author))));

  const fs::path packs_folder = data / "ddpacks";
  // Lies beside the final folder, so putting it in place is a rename within one directory. A
  // leftover from an interrupted run is removed first, or its files would be installed with the
  // new ones.
  const fs::path part = packs_folder / fmt::format(".{}.part", id);
  remove_quietly(part);
  std::error_code error;
  fs::create_directories(part, error);
  if (error) return std::unexpected(with_context(io_error(error), "creating " + part.string()));
  // After this point a failure leaves no temporary folder behind.
  struct PartCleanup {
    fs::path folder;
    bool keep = false;
    ~PartCleanup() {
      if (!keep) remove_quietly(folder);
    }
  } cleanup{part};

  // The closing slash matters: without it, id "ab" would also take the entries of "ab12".
  const std::string own_prefix = fmt::format("{}{}/", packs_prefix, id);
  TagMap tags;
  std::vector<StoredPicture> pictures;
  std::set<std::string> thumbnails;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
  for (const PckEntry& entry : index.entries) {
    // Checked once per entry, so a picture being copied is finished first. The return runs the
    // cleanup, and the installed pack hasn't been touched yet.
    if (control.stop && control.stop->load()) {
      return std::unexpected(
          pack_refusal(fmt::format("{}: the import stopped because the server is shutting down", source)));
    }
    if (!entry.path.starts_with(own_prefix) || entry.path.size() == own_prefix.size()) continue;
    std::string relative = entry.path.substr(own_prefix.size());
    // `relative` is joined to the work folder below, and a ".." in it would lead outside.
    if (!is_plain_relative(relative)) continue;
    if (relative == tags_file) {
      tags = read_tags(TRY(read_pck_entry(index, entry)));
      continue;
    }
    const bool is_texture = relative.starts_with("textures/");
    const bool is_thumbnail = relative.starts_with("thumbnails/");
    if (!is_texture && !is_thumbnail) continue;
    if (!is_picture_name(relative)) {
      // `skipped` counts textures that can't be shown; the ".import" files beside them and
      // unusable thumbnails are left out of it.
      if (is_texture && !relative.ends_with(".import")) ++skipped;
      continue;
    }
    // False means the bytes are no picture whatever the name says, and the walk goes on. A read or
    // write failure ends the whole import through TRY.
    if (!TRY(copy_if_picture(index, entry, part / relative, relative))) {
      if (is_texture) ++skipped;
      continue;
    }
    if (is_thumbnail)
      thumbnails.insert(relative);
    else
      pictures.push_back({relative, entry.path});
    bytes += entry.size;
  }
  // Thumbnails alone don't make a pack.
  if (pictures.empty())
    return std::unexpected(pack_refusal(fmt::format(
        "{}: no pictures Kestu can show inside{}", name,
        skipped > 0 ? fmt::format(" ({} Godot-converted textures)", skipped) : "")));

  Pack pack;
  pack.assets = build_pack_assets(pictures, thumbnails, std::move(tags));
  // Stable, so assets alike in kind, folder and name keep the order of the pack's entry table.
  std::ranges::stable_sort(pack.assets, [](const PackAsset& a, const PackAsset& b) {
    return std::tie(a.kind, a.folder, a.name) < std::tie(b.kind, b.folder, b.name);
  });
  for (std::string_view piece : split(description->keywords, ',')) {
    std::string_view keyword = shared::trim_white_space(piece);
    // Blank pieces are dropped: "trees, , rocks" gives two keywords.
    if (!keyword.empty()) pack.keywords.emplace_back(keyword);
  }
  pack.id = id;
  pack.name = name;
  pack.author = std::string(shared::trim_white_space(description->author));
  pack.version = description->version;
  pack.source = source;
  pack.bytes = bytes;
  pack.skipped = skipped;

  {
    // Written inside the work folder, so the record and the pictures appear under the final name
    // together.
    std::ofstream record(part / "index.json", std::ios::binary | std::ios::trunc);
    std::string text_out = write_pack_record(pack);
    record.write(text_out.data(), static_cast<std::streamsize>(text_out.size()));
    // Closing flushes what is still buffered, so the check has to follow it to see a late write
    // error.
    record.close();
    if (!record)
      return std::unexpected(with_context(io_error(std::error_code(errno ? errno : EIO, std::system_category())),
                                          "writing " + (part / "index.json").string()));
  }

  // The installed folder goes aside first and comes back when the new one cannot take its
  // place; only after the new one is in is the old one removed.
  auto rename = control.rename ? control.rename : plain_rename;
  const fs::path installed = packs_folder / id;
  const fs::path aside = packs_folder / fmt::format(".{}.old", id);
  bool moved_aside = false;
  // symlink_status doesn't follow links, so even a dangling link under this name counts as present
  // and is moved aside.
  if (fs::exists(fs::symlink_status(installed, error))) {
    // A directory can't be renamed onto one that has content, so an older leftover must go first.
    remove_quietly(aside);
    if (auto failed = rename(installed, aside))
      return std::unexpected(with_context(io_error(failed), "moving " + installed.string() + " aside"));
    moved_aside = true;
  }
  if (auto failed = rename(part, installed)) {
    // The result is dropped on purpose: the caller is told of the first failure, the one that kept
    // the new folder out.
    if (moved_aside) (void)rename(aside, installed);
    return std::unexpected(with_context(io_error(failed), "moving " + part.string() + " into place"));
  }
  cleanup.keep = true;
  // The new pack is already in place, so a failure to remove the old folder doesn't fail the
  // import.
  if (moved_aside) remove_quietly(aside);
  return pack;
}

}  // namespace kestu::server
