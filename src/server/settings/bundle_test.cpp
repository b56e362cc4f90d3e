/*
 * Checks unpacking against small zips built on the spot, then the archive embedded in the program
 * and the choice of folders. Most UnpackTest cases call unpack_archive on a scratch data folder,
 * change files on disk and call it again to see what a later start does. make_zip goes through a
 * temporary file and hands back the bytes. The EmbeddedArchive cases read the real bundle linked
 * into the test program, so a change to its content can fail them.
 */
#include "server/settings/bundle.hpp"
#include "testing/fixtures.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <zip.h>

namespace kestu::server {
namespace {

using test_support::read_file;

namespace fs = std::filesystem;

using test_support::write_file;

// A zip made with libzip, entries in the given order; stored entries keep their bytes
// visible so a test can damage them.
std::vector<std::byte> make_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool store = false) {
  // The process id and a random number keep test programs that run side by side from sharing one
  // file.
  auto file = fs::temp_directory_path() / fmt::format("kestu-zip-{}-{}.zip", ::getpid(), std::random_device{}());
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // libzip does not copy the content but reads it during zip_close, so entries must stay alive
    // until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << name;
    if (store) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // zip_close does the actual writing, so the file can be read back only after it.
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = read_file(file);
  fs::remove(file);
  std::vector<std::byte> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// GoogleTest builds a new fixture for each test. data is only a path here: the unpack has to
// create the folder. It is built from scratch, so scratch must be declared before it.
struct UnpackTest : ::testing::Test {
  test_support::ScratchFolder scratch{"bundle"};
  fs::path data = scratch.path / "data";
  const std::string build = "00112233aabbccdd";
  // Two plain files, then four names for the path check. Three lead out of the folder: by "..", by
  // a root, and by climbing further than they went down. The last one climbs but stays inside.
  std::vector<std::byte> archive = make_zip({{"web/index.html", "<p>hi</p>"},
                                             {"systems/generic/system.json", "{}"},
                                             {"../x", "escaped"},
                                             {"/abs", "rooted"},
                                             {"a/../../y", "climbed"},
                                             {"a/./../kept.txt", "inside"}});

  fs::path app() const { return data / "app"; }
  fs::path folder() const { return app() / build; }
};

TEST_F(UnpackTest, FirstStartUnpacksIntoTheBuildFolderWithItsMarker) {
  auto unpacked = unpack_archive(data, archive, build);
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_EQ(*unpacked, folder());
  EXPECT_EQ(read_file(folder() / "web/index.html"), "<p>hi</p>");
  EXPECT_EQ(read_file(folder() / "systems/generic/system.json"), "{}");
  EXPECT_EQ(read_file(folder() / ".complete"), build);
  EXPECT_FALSE(fs::exists(app() / (build + ".partial")));
  // Entries that would leave the folder are skipped; one that stays inside is written.
  EXPECT_FALSE(fs::exists(app() / "x"));
  // Seen from the staging folder "../x" would land in app; the level above is checked as well.
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_FALSE(fs::exists(app() / "y"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_EQ(read_file(folder() / "kept.txt"), "inside");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app())) names.push_back(entry.path().filename().string());
  // Listing the whole folder catches whatever else the unpack might have left beside the build.
  EXPECT_EQ(names, std::vector<std::string>{build});
}

TEST_F(UnpackTest, SecondStartWritesNothing) {
  ASSERT_TRUE(unpack_archive(data, archive, build));
  // The edit is a probe: it survives only if the second call leaves this file alone.
  write_file(folder() / "web/index.html", "changed by hand");
  auto again = unpack_archive(data, archive, build);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, folder());
  EXPECT_EQ(read_file(folder() / "web/index.html"), "changed by hand");
}

TEST_F(UnpackTest, DeletedMarkerUnpacksAgainAndReplacesTheFolder) {
  ASSERT_TRUE(unpack_archive(data, archive, build));
  write_file(folder() / "web/index.html", "changed by hand");
  // This name is not in the archive, so it disappears only if the folder is replaced as a whole
  // and not just written over.
  write_file(folder() / "stray.txt", "left over");
  fs::remove(folder() / ".complete");
  ASSERT_TRUE(unpack_archive(data, archive, build));
  EXPECT_EQ(read_file(folder() / "web/index.html"), "<p>hi</p>");
  EXPECT_FALSE(fs::exists(folder() / "stray.txt"));
  EXPECT_TRUE(fs::exists(folder() / ".complete"));
}

TEST_F(UnpackTest, LeftoverStagingFolderIsClearedFirst) {
  // Stands for a run that stopped before its marker. Without the clearing, this file would travel
  // with the rename into the build folder.
  write_file(app() / (build + ".partial") / "half-written.bin", "junk");
  ASSERT_TRUE(unpack_archive(data, archive, build));
  EXPECT_FALSE(fs::exists(folder() / "half-written.bin"));
  EXPECT_FALSE(fs::exists(app() / (build + ".partial")));
}

TEST_F(UnpackTest, OtherBuildsArePrunedAndPlainFilesKept) {
  ASSERT_TRUE(unpack_archive(data, archive, build));
  // A finished build with its marker, and below it a staging folder: neither name equals this
  // build's, so both must go.
  write_file(app() / "ffffffffffffffff" / ".complete", "ffffffffffffffff");
  write_file(app() / "0000000000000000.partial" / "file", "x");
  write_file(app() / "notes.txt", "mine");
  fs::create_directories(data / "elsewhere");
  // The prune looks at the link itself and not at the folder behind it, so the link does not count
  // as a directory and is passed over.
  fs::create_directory_symlink(data / "elsewhere", app() / "link");
  write_file(data / "elsewhere" / "keep.txt", "kept");
  // The marker exists by now, so this call shows that pruning also runs when nothing is unpacked.
  ASSERT_TRUE(unpack_archive(data, archive, build));  // a later start of the same build
  EXPECT_FALSE(fs::exists(app() / "ffffffffffffffff"));
  EXPECT_FALSE(fs::exists(app() / "0000000000000000.partial"));
  EXPECT_EQ(read_file(app() / "notes.txt"), "mine");
  EXPECT_EQ(read_file(data / "elsewhere" / "keep.txt"), "kept");  // a link is never followed
  EXPECT_TRUE(fs::exists(folder() / ".complete"));
}

TEST_F(UnpackTest, DamagedEntryFailsAndLeavesNoBuildFolder) {
  const std::string content = "the quick brown fox jumps over the lazy dog";
  auto damaged = make_zip({{"a.txt", content}}, /*store=*/true);
  std::string_view bytes(reinterpret_cast<const char*>(damaged.data()), damaged.size());
  auto at = bytes.find(content);
  ASSERT_NE(at, std::string_view::npos);
  // Offset 4 is the 'q' of "quick". Changing one content byte leaves the zip's structure intact,
  // so the archive still opens and the fault shows only in the checksum at the end of the read.
  damaged[at + 4] = std::byte{'Q'};
  auto unpacked = unpack_archive(data, damaged, build);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message, "CRC error");
  EXPECT_EQ(unpacked.error().kind, ErrorKind::storage);
  EXPECT_EQ(unpacked.error().cause, "reading the archive: CRC error");
  // The failure came before the rename, so nothing has reached the final name.
  EXPECT_FALSE(fs::exists(folder()));
  // The next start tries again from the start.
  ASSERT_TRUE(unpack_archive(data, archive, build));
  EXPECT_TRUE(fs::exists(folder() / ".complete"));
}

TEST_F(UnpackTest, DataFolderThatCannotBeCreatedFailsWithTheSystemMessage) {
  // With a plain file in the place of the data folder, looking for the marker finds nothing, and
  // creating the staging folder then fails with ENOTDIR, which is 20 on Linux.
  write_file(data, "a file where the data folder should be");
  auto unpacked = unpack_archive(data, archive, build);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message, "Not a directory (os error 20)");
  // A storage failure, its cause naming the folder it could not make.
  EXPECT_EQ(unpacked.error().kind, ErrorKind::storage);
  EXPECT_EQ(unpacked.error().cause, (data / "app" / (build + ".partial")).string() + ": Not a directory (os error 20)");
}

TEST(EmbeddedArchive, BuildIdentifierIsTheStartOfTheArchiveDigest) {
  auto archive = embedded_archive();
  ASSERT_GT(archive.size(), 100u);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(archive.data(), archive.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Eight bytes give 16 digits. The width of two keeps leading zeros, so the byte 0x0a becomes
  // "0a" and not "a".
  for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(build_id(), hex);
}

TEST(EmbeddedArchive, CarriesTheClientPagesTheGenericSystemAndBothThemePacks) {
  test_support::ScratchFolder scratch{"bundle"};
  auto data = scratch.path / "data";
  auto unpacked = unpack_bundle(data);
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_EQ(*unpacked, data / "app" / std::string(build_id()));
  EXPECT_NE(read_file(*unpacked / "web/index.html").find("KESTU_WEB_ROOT"), std::string::npos);
  EXPECT_NE(read_file(*unpacked / "web/publish.html").find("KESTU_WEB_ROOT"), std::string::npos);
  for (auto file : {"systems/generic/system.json", "systems/generic/dist/schema.json", "systems/generic/dist/index.js"})
    EXPECT_TRUE(fs::is_regular_file(*unpacked / file)) << file;
  for (auto pack : {"fantasy", "scifi"}) {
    auto folder = *unpacked / "packs" / pack;
    EXPECT_NE(read_file(folder / "pack.json").find("\"type\": \"theme\""), std::string::npos) << pack;
    std::string css = read_file(folder / "theme.css");
    int fonts = 0;
    for (const auto& entry : fs::directory_iterator(folder / "fonts")) {
      auto name = entry.path().filename().string();
      if (entry.path().extension() == ".woff2") {
        ++fonts;
        // WOFF2 files start with these four bytes, so an empty or wrongly packed font fails here.
        EXPECT_EQ(read_file(entry.path()).substr(0, 4), "wOF2") << name;
        EXPECT_NE(css.find("fonts/" + name), std::string::npos) << name;  // the stylesheet uses it
      }
    }
    EXPECT_GE(fonts, 3) << pack;
    // One file is enough, but its name and its text must both match.
    bool licence = false;
    for (const auto& entry : fs::directory_iterator(folder / "fonts"))
      licence |= entry.path().filename().string().ends_with("-LICENSE.txt") &&
                 read_file(entry.path()).find("SIL OPEN FONT LICENSE") != std::string::npos;
    EXPECT_TRUE(licence) << pack;
  }
}

TEST(BundleFolders, VariablesWinOverTheUnpackedFolders) {
  // One value of each kind: a usable path, an empty string, and bytes that cannot occur in UTF-8.
  std::map<std::string, std::string> env{{"KESTU_WEB_ROOT", "/srv/client"}, {"KESTU_PACKS", ""},
                                         {"KESTU_SYSTEMS", "\xff\xfe"}};
  auto folders = bundle_folders("/data/app/b", [&](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
  EXPECT_EQ(folders.web, fs::path("/srv/client"));
  EXPECT_EQ(folders.packs, fs::path(""));  // an empty value counts as set
  EXPECT_EQ(folders.systems, fs::path("/data/app/b/systems"));  // not Unicode text: unset
}

}  // namespace
}  // namespace kestu::server
