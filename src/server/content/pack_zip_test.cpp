#include "server/content/pack_zip.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::TempFolder;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A zip written by python's zipfile: `body` runs with `z` open for writing.
std::vector<std::byte> python_zip(const TempFolder& temp, std::string_view body) {
  auto script = temp.path / "make.py";
  auto out = temp.path / "made.zip";
  std::ofstream(script) << fmt::format("import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n{}\n", body);
  run(fmt::format("python3 '{}' '{}'", script.string(), out.string()));
  return read_bytes(out);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UnzipPack, UnsafeNamesAreRefusedBeforeTheyAreWritten) {
  const std::string_view names[] = {"../x", "/etc/x", "\\x", "C:x", "a/../../x", "a\\..\\..\\x", "C:\\x"};
  for (auto name : names) {
    TempFolder temp;
    auto zip = python_zip(temp, fmt::format("    z.writestr(r'{}', 'x')", name));
    auto dest = temp.path / "dest";
    auto result = unzip_pack(zip, dest);
    ASSERT_FALSE(result) << name;
    EXPECT_THAT(result.error().message, StartsWith("unsafe path in the zip: ")) << name;
    EXPECT_FALSE(fs::exists(temp.path / "x")) << name;
  }
}

TEST(UnzipPack, InnerClimbsBackslashesAndDuplicatesLandInside) {
  TempFolder temp;
  auto zip = python_zip(temp, R"(    z.writestr('a/../x', 'one')
    z.writestr('./y', 'two')
    z.writestr(r'pack\sub\file.txt', 'three')
    z.writestr('pack/', '')
    z.writestr('dup', 'first')
    z.writestr('dup', 'second'))");
  auto dest = temp.path / "dest";
  auto result = unzip_pack(zip, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(slurp(dest / "x"), "one");
  EXPECT_EQ(slurp(dest / "y"), "two");
  EXPECT_EQ(slurp(dest / "pack/sub/file.txt"), "three");
  EXPECT_EQ(slurp(dest / "dup"), "second");
}

TEST(UnzipPack, NulInANameIsRefused) {
  TempFolder temp;
  auto zip = python_zip(temp, "    z.writestr('abXcd', 'x')");
  // Patch the X of both the local header and the central directory into a NUL.
  for (std::size_t i = 0; i + 5 <= zip.size(); ++i)
    if (std::memcmp(zip.data() + i, "abXcd", 5) == 0) zip[i + 2] = std::byte{0};
  auto result = unzip_pack(zip, temp.path / "dest");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, StartsWith("unsafe path in the zip: ab"));
}

TEST(UnzipPack, LinksAreNeverCreated) {
  TempFolder temp;
  auto tree = temp.path / "tree";
  fs::create_directories(tree);
  fs::create_directory_symlink("/etc", tree / "etc");
  run(fmt::format("cd '{}' && zip -qy '{}' etc", tree.string(), (temp.path / "link.zip").string()));
  auto result = unzip_pack(read_bytes(temp.path / "link.zip"), temp.path / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unsafe path in the zip: etc");
  EXPECT_FALSE(fs::exists(temp.path / "dest/etc"));
}

TEST(UnzipPack, LimitsOnEntriesAndUnpackedBytes) {
  TempFolder temp;
  auto many = python_zip(temp, "    for i in range(100001): z.writestr(str(i), '')");
  auto dest = temp.path / "dest";
  auto result = unzip_pack(many, dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the zip holds over 100000 entries");
  EXPECT_FALSE(fs::exists(dest));

  // With the limit lowered to 4 MiB: exactly the limit unpacks, one byte more does not, and the
  // entry that crosses it is not left behind.
  const UnzipLimits small{.max_total_bytes = 4u << 20, .max_entries = 100'000};
  auto exact = python_zip(temp, "    z.writestr('a', b'x' * (3 << 20))\n    z.writestr('b', b'y' * (1 << 20))");
  ASSERT_TRUE(unzip_pack(exact, temp.path / "exact", small));
  auto over = python_zip(temp, "    z.writestr('a', b'x' * (3 << 20))\n    z.writestr('b', b'y' * ((1 << 20) + 1))");
  result = unzip_pack(over, temp.path / "over", small);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the zip unpacks to over 4 MB");
  EXPECT_FALSE(fs::exists(temp.path / "over"));  // refused on the declared sizes: not even a is written
}

// Bytes this process has handed to write calls so far.
std::uint64_t bytes_written_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// unzip_pack, with the bytes it handed to write calls.
struct CountedUnzip {
  ApiResult<void> result;
  std::uint64_t written = 0;
};
CountedUnzip unzip_counting_writes(std::span<const std::byte> zip, const fs::path& dest, const UnzipLimits& limits) {
  const std::uint64_t before = bytes_written_so_far();
  auto result = unzip_pack(zip, dest, limits);
  return {std::move(result), bytes_written_so_far() - before};
}

void set_u32_le(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = std::byte(value >> (8 * i));
}

// The zip reader's text for an archive whose records disagree with its data.
std::string inconsistent_text() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_INCONS);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A bomb: 64 MiB of zeros deflate to some 64 KiB. Against a 16 MiB limit (the same rule as
// the 1024 MB one, scaled down to keep the test quick) it is refused on what its directory
// declares, before a byte reaches the disk.
TEST(UnzipPack, ABombIsRefusedBeforeAnythingIsWritten) {
  TempFolder temp;
  auto bomb = python_zip(temp, R"(    z.writestr('pack.json', '{}')
    with z.open('big', 'w') as f:
        for i in range(64): f.write(bytes(1 << 20)))");
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  const UnzipLimits limits{.max_total_bytes = 16u << 20, .max_entries = 100'000};
  auto dest = temp.path / "dest";
  auto [result, written] = unzip_counting_writes(bomb, dest, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the zip unpacks to over 16 MB");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_LT(written, 4096u);
}

// Declared sizes can lie: an entry whose records claim 1000 bytes but that inflates to 8 MiB
// is cut off just past its claim, long before the limit, and removed again. Entries before it
// that kept their word stay, as after any failure part-way.
TEST(UnzipPack, AnEntryThatInflatesPastItsDeclaredSizeIsCutOff) {
  TempFolder temp;
  auto lying = python_zip(temp, "    z.writestr('first', 'kept')\n    z.writestr('liar', bytes(8 << 20))");
  // Both records of the second entry (local header and central directory) get the false size.
  std::size_t patched = 0;
  for (std::size_t at = 0; at + 30 <= lying.size(); ++at) {
    bool local = std::memcmp(lying.data() + at, "PK\x03\x04", 4) == 0;
    bool central = std::memcmp(lying.data() + at, "PK\x01\x02", 4) == 0;
    std::size_t name_at = at + (local ? 30 : 46);
    if (!(local || central) || name_at + 4 > lying.size() || std::memcmp(lying.data() + name_at, "liar", 4) != 0)
      continue;
    set_u32_le(lying, at + (local ? 22 : 24), 1000);
    ++patched;
  }
  ASSERT_EQ(patched, 2u);
  const UnzipLimits limits{.max_total_bytes = 4u << 20, .max_entries = 100'000};
  auto dest = temp.path / "dest";
  auto [result, written] = unzip_counting_writes(lying, dest, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, inconsistent_text());
  EXPECT_EQ(slurp(dest / "first"), "kept");
  EXPECT_FALSE(fs::exists(dest / "liar"));
  EXPECT_LT(written, 4096u);  // the first entry, and nothing of the liar
}

TEST(UnzipPack, NotAZip) {
  TempFolder temp;
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto result = unzip_pack(std::as_bytes(std::span(png)), temp.path / "dest");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, StartsWith("not a zip: "));
  auto empty = python_zip(temp, "    pass");
  EXPECT_TRUE(unzip_pack(empty, temp.path / "never"));
  EXPECT_FALSE(fs::exists(temp.path / "never"));
  EXPECT_FALSE(find_pack_root(temp.path / "never"));
}

// A file where a folder of the zip must be made is the disk's failure, not the zip's: answered
// 400 with the system's text as before, and a storage failure naming the folder, so it is logged.
TEST(UnzipPack, AFileWhereAFolderMustGoIsAStorageFailure) {
  TempFolder temp;
  auto zip = python_zip(temp, "    z.writestr('pack/pack.json', '{}')");
  const fs::path dest = temp.path / "dest";
  fs::create_directories(dest);
  std::ofstream(dest / "pack") << "not a folder";
  std::error_code os;
  fs::create_directories(dest / "pack", os);
  auto result = unzip_pack(zip, dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(result.error().message, os.message());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
  EXPECT_EQ(result.error().cause, "unpacking " + (dest / "pack").string() + ": " + os.message());

  auto refused = unzip_pack(zip, dest, {.max_total_bytes = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refusal) << "the zip's own problem";
}

TEST(FindPackRoot, TopOrOnlyFolder) {
  TempFolder temp;
  auto make = [&](std::string_view name, std::initializer_list<std::string_view> files) {
    auto tree = temp.path / name;
    for (auto file : files) {
      fs::create_directories((tree / file).parent_path());
      std::ofstream(tree / file) << "{}";
    }
    return tree;
  };
  // Real zips of real trees: pack.json at the top, and in one top folder beside a README.
  auto top = make("top", {"pack.json", "css/a.css", "other/x"});
  auto nested = make("nested", {"README", "dusk/pack.json", "dusk/theme.css"});
  for (auto tree : {top, nested}) {
    auto zip = temp.path / (tree.filename().string() + ".zip");
    run(fmt::format("cd '{}' && zip -qr '{}' .", tree.string(), zip.string()));
    auto dest = temp.path / ("unpacked-" + tree.filename().string());
    ASSERT_TRUE(unzip_pack(read_bytes(zip), dest));
    auto root = find_pack_root(dest);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, tree == top ? dest : dest / "dusk");
  }
  const std::string no_pack = "the zip has no pack.json (at its root or in its only folder)";
  EXPECT_EQ(find_pack_root(make("two", {"a/pack.json", "b/x"})).error().message, no_pack);
  EXPECT_EQ(find_pack_root(make("deep", {"a/b/pack.json"})).error().message, no_pack);
  EXPECT_EQ(find_pack_root(make("none", {"README"})).error().message, no_pack);
}

}  // namespace
}  // namespace kestu::server
