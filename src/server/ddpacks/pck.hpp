#pragma once
// Our reader of Godot PCK archives (pack format 1), the container of Dungeondraft packs: the
// header and the whole file table are read once; entry data is read on request, one entry at
// a time. Failures are whole sentences for the user: a refusal of the pack's bytes, or a
// storage failure when the system fails to read the file.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"

namespace kestu::server {

inline constexpr std::uint32_t pck_max_file_count = 1'000'000;
inline constexpr std::uint32_t pck_max_path_length = 4096;
inline constexpr std::uint64_t pck_max_entry_size = 256ull * 1024 * 1024;

struct PckEntry {
  std::string path;  // trailing zero bytes dropped, ill-formed UTF-8 as U+FFFD
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct PckIndex {
  std::string source;  // the pack file's own name, for messages
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::vector<PckEntry> entries;  // table order, duplicates kept
};

// The bytes as UTF-8 text, each ill-formed sequence as U+FFFD: names and texts from a pack
// are shown whatever their bytes.
std::string lossy_utf8(std::string_view bytes);

// "{source}: {reason}" on failure.
ApiResult<PckIndex> read_pck_index(const std::filesystem::path& pack);

// The whole data of one entry.
ApiResult<std::string> read_pck_entry(PckIndex& index, const PckEntry& entry);

// The entry in pieces of at most `chunk` bytes, in order, so that no more than one piece is
// held at a time; `take` returns false to stop early. The same checks and messages as
// read_pck_entry.
template <class Take>
ApiResult<void> read_pck_entry_chunks(PckIndex& index, const PckEntry& entry, std::size_t chunk, Take&& take);

// ---------------------------------------------------------------------------------------

namespace pck_detail {
ApiResult<void> seek_to_entry(PckIndex& index, const PckEntry& entry);
ApiResult<void> read_exactly(PckIndex& index, const PckEntry& entry, char* into, std::size_t count);
}  // namespace pck_detail

template <class Take>
ApiResult<void> read_pck_entry_chunks(PckIndex& index, const PckEntry& entry, std::size_t chunk, Take&& take) {
  if (auto sought = pck_detail::seek_to_entry(index, entry); !sought) return sought;
  std::string piece;
  for (std::uint64_t left = entry.size; left > 0;) {
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
    piece.resize(count);
    if (auto read = pck_detail::read_exactly(index, entry, piece.data(), count); !read) return read;
    left -= count;
    if (!take(std::string_view(piece))) break;
  }
  return {};
}

}  // namespace kestu::server
