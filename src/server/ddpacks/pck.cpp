/*
 * Turns a pack file into a PckIndex and then fetches entry data through the FILE that the index
 * keeps open. read_pck_index walks forward through the header with HeaderReader and returns at the
 * first failed step, with the pack's name in front of the reason. An entry read calls
 * seek_to_entry, which checks the size and sets the position, and then read_exactly. Reads of one
 * index share that position, so a second read must not start between the pieces of a first.
 */
#include "server/ddpacks/pck.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::size_t reader_buffer = 8192;
constexpr std::string_view end_of_file_text = "failed to fill whole buffer";

std::string os_error_text(int code) { return io_error(std::error_code(code, std::system_category())).message; }

// Why a read stopped short: the file's end, which is the pack's fault, or the system's error.
struct ShortRead {
  std::string text;
  bool os = false;
};
// Must run right after the failed read, while the stream's flags and errno still belong to it. EIO
// is used when errno is 0.
ShortRead short_read(std::FILE* file) {
  if (std::ferror(file)) return {os_error_text(errno ? errno : EIO), true};
  return {std::string(end_of_file_text), false};
}

// The sentence for the user: a refusal of the pack, or a storage failure when the system
// failed to read it.
ApiError pck_failure(std::string text, bool os) {
  return os ? storage_failure(500, text, "reading the pack " + text) : api_error(400, text);
}

// `failure` has a meaning only after a method has returned false.
struct HeaderReader {
  std::FILE* file;
  ShortRead failure;

  bool bytes(void* into, std::size_t count) {
    if (std::fread(into, 1, count, file) == count) return true;
    failure = short_read(file);
    return false;
  }
  bool u32(std::uint32_t& out) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    // Widened before the shift, since b[3] << 24 could overflow a signed int.
    out = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    return true;
  }
  bool u64(std::uint64_t& out) {
    unsigned char b[8];
    if (!bytes(b, 8)) return false;
    out = 0;
    // Low byte first in the file, so the loop starts at the top: 2C 01 and six zero bytes give
    // 0x012C, 300.
    for (int i = 7; i >= 0; --i) out = out << 8 | b[i];
    return true;
  }
  bool skip(long count) {
    // Seeking past the file's end succeeds, so a cut header shows at the next read.
    if (::fseeko(file, count, SEEK_CUR) == 0) return true;
    failure = {os_error_text(errno), true};
    return false;
  }
};

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // next_scalar moves `at` itself, hence no step in the loop.
  for (std::size_t at = 0; at < bytes.size();) shared::append_utf8(out, shared::next_scalar(bytes, at));
  return out;
}

ApiResult<PckIndex> read_pck_index(const std::filesystem::path& pack) {
  PckIndex index;
  index.source = lossy_utf8(pack.filename().native());
  auto fail = [&](std::string_view reason, bool os = false) {
    return std::unexpected(pck_failure(fmt::format("{}: {}", index.source, reason), os));
  };
  auto not_a_pack = [&](std::string_view why) { return fail(fmt::format("not a Dungeondraft pack ({})", why)); };
  auto stopped = [&](const ShortRead& read) {
    return fail(fmt::format("not a Dungeondraft pack ({})", read.text), read.os);
  };

  index.file.reset(std::fopen(pack.c_str(), "rb"));
  if (!index.file) return fail(os_error_text(errno), true);
  // setvbuf has to come before the first read of the stream.
  std::setvbuf(index.file.get(), nullptr, _IOFBF, reader_buffer);
  HeaderReader reader{index.file.get(), {}};

  char magic[4];
  if (!reader.bytes(magic, 4)) return stopped(reader.failure);
  if (std::memcmp(magic, "GDPC", 4) != 0) return not_a_pack("no GDPC header");
  std::uint32_t version = 0;
  if (!reader.u32(version)) return stopped(reader.failure);
  if (version != 1)
    return fail(fmt::format("pack format {} isn't supported (Dungeondraft packs are format 1)", version));
  // Magic and version took 8 bytes, so 76 more reach offset 84, where the file count stands.
  if (!reader.skip(76)) return stopped(reader.failure);  // engine version and reserved words
  std::uint32_t count = 0;
  if (!reader.u32(count)) return stopped(reader.failure);
  if (count > pck_max_file_count) return not_a_pack("implausible file count");
  // Reserved only once the count is known to be within the limit, as it comes from the file.
  index.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!reader.u32(length)) return stopped(reader.failure);
    if (length > pck_max_path_length) return not_a_pack("implausible path length");
    std::string raw(length, '\0');
    if (!reader.bytes(raw.data(), length)) return stopped(reader.failure);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    PckEntry entry;
    if (!reader.u64(entry.offset) || !reader.u64(entry.size) || !reader.skip(16)) return stopped(reader.failure);
    entry.path = lossy_utf8(raw);
    index.entries.push_back(std::move(entry));
  }
  return index;
}

namespace pck_detail {

ApiResult<void> seek_to_entry(PckIndex& index, const PckEntry& entry) {
  // Checked here because read_pck_entry allocates this many bytes next; exactly 268435456 still
  // passes.
  if (entry.size > pck_max_entry_size) return std::unexpected(pck_failure(fmt::format("{} is too large", entry.path), false));
  // An offset past what the file system can seek to is the pack's own fault.
  if (entry.offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(pck_failure(os_error_text(EINVAL), false));
  if (::fseeko(index.file.get(), static_cast<off_t>(entry.offset), SEEK_SET) != 0)
    return std::unexpected(pck_failure(os_error_text(errno), true));
  return {};
}

ApiResult<void> read_exactly(PckIndex& index, const PckEntry& entry, char* into, std::size_t count) {
  if (std::fread(into, 1, count, index.file.get()) == count) return {};
  ShortRead why = short_read(index.file.get());
  // A sticky error flag would make short_read call a later plain end of file a system error.
  std::clearerr(index.file.get());
  return std::unexpected(pck_failure(fmt::format("{}: {}", entry.path, why.text), why.os));
}

}  // namespace pck_detail

ApiResult<std::string> read_pck_entry(PckIndex& index, const PckEntry& entry) {
  TRY(pck_detail::seek_to_entry(index, entry));
  std::string bytes(static_cast<std::size_t>(entry.size), '\0');
  TRY(pck_detail::read_exactly(index, entry, bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace kestu::server
