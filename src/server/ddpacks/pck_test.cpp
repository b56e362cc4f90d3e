/*
 * Checks the pack reader against archives built in memory by pck_bytes, some of them cut, extended
 * or patched to break one rule. The first test runs a table of headers through read_pck_index, the
 * second reads entries by range, whole and in pieces, and the third covers path bytes that aren't
 * UTF-8. The tests write real files into a folder named after the process id and remove it at the
 * end.
 */
#include "server/ddpacks/pck.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "server/ddpacks/pck_test_writer.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::PckFile;
using testing::pck_bytes;
using testing::put_u32;

fs::path scratch_folder() {
  fs::path folder = fs::temp_directory_path() / ("kestu-pck-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

// The first entry's size field, at 88 + 4 + path length + 8.
void patch_u64(std::string& bytes, std::size_t at, std::uint64_t value) {
  // Low byte first, over the eight bytes already there: the length stays the same, so the offsets
  // in the table still hold.
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An archive with one entry whose path has `length` letters and no padding. Its offset and size
// are zero, so the table loads without any file data behind it.
std::string table_with_path_length(std::uint32_t length) {
  std::string bytes = pck_bytes({});
  // Cuts off the file count, which stands at 84 after 4 magic bytes, 16 of version numbers and 64
  // reserved ones.
  bytes.resize(84);
  put_u32(bytes, 1);
  put_u32(bytes, length);
  bytes.append(length, 'a');
  bytes.append(32, '\0');
  return bytes;
}

TEST(PckIndex, HeaderAndTableRules) {
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string failure;       // empty: the index loads
    std::size_t entries = 0;
  };
  std::string million = pck_bytes({});
  million.resize(84);
  put_u32(million, 1'000'000);
  std::string million_and_one = million;
  // The copy already ends with the count of a million, which has to go before the new one is put.
  million_and_one.resize(84);
  put_u32(million_and_one, 1'000'001);
  const Case cases[] = {
      {"short.dungeondraft_pack", [] { return std::string("GD"); },
       "short.dungeondraft_pack: not a Dungeondraft pack (failed to fill whole buffer)"},
      {"text.dungeondraft_pack", [] { return std::string("hello, this is text"); },
       "text.dungeondraft_pack: not a Dungeondraft pack (no GDPC header)"},
      {"v2.pck", [] { return pck_bytes({}, 2); },
       "v2.pck: pack format 2 isn't supported (Dungeondraft packs are format 1)"},
      // A million is within the limit: the reading goes on and meets the end of the file.
      {"million.pck", [&] { return million; }, "million.pck: not a Dungeondraft pack (failed to fill whole buffer)"},
      {"million1.pck", [&] { return million_and_one; }, "million1.pck: not a Dungeondraft pack (implausible file count)"},
      {"path4096.pck", [] { return table_with_path_length(4096); }, "", 1},
      {"path4097.pck", [] { return table_with_path_length(4097); },
       "path4097.pck: not a Dungeondraft pack (implausible path length)"},
      {"empty.pck", [] { return pck_bytes({}); }, "", 0},
      {"two.pck", [] { return pck_bytes({{"res://a.png", "x"}, {"res://a.png", "yy"}}); }, "", 2},
  };
  fs::path folder = scratch_folder();
  for (const Case& c : cases) {
    testing::write_file(folder / c.name, c.bytes());
    auto index = read_pck_index(folder / c.name);
    if (c.failure.empty()) {
      ASSERT_TRUE(index) << c.name << ": " << index.error().message;
      EXPECT_EQ(index->entries.size(), c.entries) << c.name;
      EXPECT_EQ(index->source, c.name);
    } else {
      ASSERT_FALSE(index) << c.name;
      EXPECT_EQ(index.error().message, c.failure);
    }
  }
  auto missing = read_pck_index(folder / "missing.pck");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing.pck: No such file or directory")) << missing.error().message;
  fs::remove_all(folder);
}

TEST(PckIndex, EntriesReadByTheirRanges) {
  fs::path folder = scratch_folder();
  // res://a.png is stored with three zero bytes of padding; a duplicate path is kept.
  std::string bytes = pck_bytes({{"res://a.png", "first"}, {"res://b.png", "second"}, {"res://a.png", "third"}});
  testing::write_file(folder / "p.pck", bytes);
  auto index = read_pck_index(folder / "p.pck");
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->entries.size(), 3u);
  EXPECT_EQ(index->entries[0].path, "res://a.png");
  EXPECT_EQ(read_pck_entry(*index, index->entries[1]).value(), "second");
  EXPECT_EQ(read_pck_entry(*index, index->entries[2]).value(), "third");
  EXPECT_EQ(read_pck_entry(*index, index->entries[0]).value(), "first");

  std::string chunks;
  ASSERT_TRUE(read_pck_entry_chunks(*index, index->entries[1], 4, [&](std::string_view piece) {
    chunks += std::string(piece) + "|";
    return true;
  }));
  // Six bytes in pieces of four: the last piece is cut to the two that are left.
  EXPECT_EQ(chunks, "seco|nd|");

  // Sizes past the limit and ranges past the end fail only when the entry is read.
  const std::size_t first_size_at = 88 + 4 + 12 + 8;
  std::string large = bytes;
  // One byte over pck_max_entry_size, which is 256 * 1024 * 1024 = 268435456.
  patch_u64(large, first_size_at, 268'435'457);
  std::string past_end = bytes;
  // Well within the size limit but more than the 248 bytes of the whole file, so the seek succeeds
  // and the read stops short.
  patch_u64(past_end, first_size_at, 4096);
  testing::write_file(folder / "large.pck", large);
  testing::write_file(folder / "past.pck", past_end);
  auto large_index = read_pck_index(folder / "large.pck");
  ASSERT_TRUE(large_index);
  EXPECT_EQ(read_pck_entry(*large_index, large_index->entries[0]).error().message, "res://a.png is too large");
  EXPECT_EQ(read_pck_entry(*large_index, large_index->entries[1]).value(), "second");
  auto past_index = read_pck_index(folder / "past.pck");
  ASSERT_TRUE(past_index);
  EXPECT_EQ(read_pck_entry(*past_index, past_index->entries[0]).error().message, "res://a.png: failed to fill whole buffer");
  // The reader recovers: the next entry still reads.
  EXPECT_EQ(read_pck_entry(*past_index, past_index->entries[1]).value(), "second");
  fs::remove_all(folder);
}

TEST(PckIndex, IllFormedPathBytesBecomeReplacementCharacters) {
  fs::path folder = scratch_folder();
  testing::write_file(folder / "u.pck", pck_bytes({{std::string("res://\xFF.png"), "x"}}));
  auto index = read_pck_index(folder / "u.pck");
  ASSERT_TRUE(index);
  // The single byte FF turns into the three bytes of U+FFFD, and the padding byte after the path
  // is gone.
  EXPECT_EQ(index->entries[0].path, "res://\xEF\xBF\xBD.png");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestu::server
