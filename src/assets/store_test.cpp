/*
 * Checks the hash text form, the error messages and statuses, and the store's work on a real
 * folder tree. The store tests each use a scratch folder as root, or a path below it, and look at
 * the disk directly after each call. Opening comes first in each of them, since the other
 * operations rely on the folders it makes. The clearing test needs a process id that has really
 * ended, so it forks a child and waits for it.
 */
#include "assets/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/fixtures.hpp"
#include "testing/files.hpp"

namespace kestu::assets {
namespace {

namespace fs = std::filesystem;

using TempFolder = test_support::ScratchFolder;

using test_support::read_file;

TEST(ContentHash, Sha256OfKnownBytesPrintsLowerCaseHex) {
  EXPECT_EQ(hash_hex(sha256_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Goes through the fmt::formatter specialisation, so it also checks that a hash can be formatted
  // directly between other text.
  EXPECT_EQ(fmt::format("<{}>", sha256_of("")),
            "<e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855>");
}

TEST(ContentHash, ParsingAcceptsOnlySixtyFourLowerCaseDigits) {
  std::string lower = hash_hex(sha256_of("abc"));
  auto parsed = parse_content_hash(lower);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sha256_of("abc"));
  // A temporary string selects the overload that takes over its argument; the call above, with a
  // named string, uses the view.
  EXPECT_TRUE(parse_content_hash(std::string(lower)));

  std::string upper = lower;
  // The inner cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = lower;
  // The length stays 64, so only the digit check can refuse this one.
  with_g[10] = 'g';
  // Covers both reasons for refusal: 63, 65 and 0 characters fail on length, while the upper-case
  // text and the one with g fail on a digit.
  for (const std::string& bad : {upper, lower.substr(1), lower + "0", with_g, std::string{}}) {
    auto refused = parse_content_hash(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(describe_asset_error(refused.error()), "invalid content hash " + bad);
    EXPECT_EQ(asset_error_status(refused.error()), 500);
  }
}

TEST(AssetError, MessagesAndStatuses) {
  struct Case {
    AssetError error;
    std::string message;
    int status;
  };
  // 536870913 is one byte over the default limit. InvalidHash has no row, as the parsing test
  // above checks its message and status.
  const Case cases[] = {
      {asset_error::TooLarge{536870913, 536870912}, "asset is 536870913 bytes, which exceeds the 536870912 byte limit",
       413},
      {asset_error::UnsupportedType{},
       "unsupported asset type (accepted: WebP, PNG, JPEG, WebM, MP4, Ogg, MP3, WAV, FLAC)", 422},
      {asset_error::ImageTooLarge{40000, 300, 32768}, "image is 40000x300 px, which exceeds the 32768 px per-side limit",
       422},
      {asset_error::Image{"bad header"}, "image processing failed: bad header", 422},
      {asset_error::Json{"oops"}, "metadata (de)serialisation failed: oops", 500},
      {asset_error::Io{"No such file or directory"}, "I/O error: No such file or directory", 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_asset_error(c.error), c.message);
    EXPECT_EQ(asset_error_status(c.error), c.status) << c.message;
  }
}

TEST(AssetStore, OpenCreatesTheFoldersAndPathsFollowTheLayout) {
  TempFolder folder;
  // Neither data nor assets exists yet, so open has to create the parents too.
  fs::path root = folder.path / "data" / "assets";
  auto store = AssetStore::open(root);
  ASSERT_TRUE(store);
  for (const char* name : {"objects", "meta", "thumbs", "tiles", "tmp"}) EXPECT_TRUE(fs::is_directory(root / name));
  EXPECT_EQ(store->max_bytes, 536870912u);
  EXPECT_EQ(store->max_side, 32768u);

  // A hash starting with ab and followed by zeros makes the split after two digits easy to see in
  // the object path.
  ContentHash hash = *parse_content_hash("ab" + std::string(62, '0'));
  EXPECT_EQ(store->object_path(hash), root / "objects" / "ab" / std::string(62, '0'));
  EXPECT_EQ(store->meta_path(hash), root / "meta" / ("ab" + std::string(62, '0') + ".json"));
  EXPECT_EQ(store->thumb_path(hash), root / "thumbs" / ("ab" + std::string(62, '0') + ".webp"));
  // Column 3 and row 12 differ, so swapping them in the file name would show.
  EXPECT_EQ(store->tile_path(hash, 0, 3, 12), root / "tiles" / ("ab" + std::string(62, '0')) / "0" / "3_12.webp");

  // Both names share hash and process id and can differ only in the counter.
  fs::path first = store->temp_path(hash), second = store->temp_path(hash);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), root / "tmp");
  // The counter's value is left out because it depends on how many temporary names this process
  // has already made.
  EXPECT_TRUE(first.filename().string().starts_with(hash_hex(hash) + "-" + std::to_string(::getpid()) + "-"));
}

TEST(AssetStore, OpenFailsWithIoWhenAFolderCannotBeMade) {
  TempFolder folder;
  // The temporary stream is closed at the end of the statement, so a regular file stands at the
  // root before open tries to make folders below it.
  std::ofstream(folder.path / "assets") << "a file where the root should be";
  auto store = AssetStore::open(folder.path / "assets");
  ASSERT_FALSE(store);
  EXPECT_TRUE(std::holds_alternative<asset_error::Io>(store.error()));
  EXPECT_TRUE(describe_asset_error(store.error()).starts_with("I/O error: "));
}

TEST(AssetStore, OpenClearsLeftoversOfDeadProcessesOnly) {
  TempFolder folder;
  fs::path tmp = folder.path / "tmp";
  // tmp is made by hand because the leftovers must be there before open runs.
  fs::create_directories(tmp);
  // A process that has run and exited: its id is free (until reused, which takes a while).
  pid_t dead = ::fork();
  // _exit ends the child at once, without running the remaining tests or the parent's exit
  // handlers a second time.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child remains as a zombie and keeps its process id.
  int status = 0;
  ::waitpid(dead, &status, 0);

  // Any 64 characters would do here: the check looks at the dash after them.
  std::string digits(64, 'a');
  fs::path dead_file = tmp / fmt::format("{}-{}-0", digits, dead);
  // A leftover may be a folder with content, which a plain file removal could not clear.
  fs::path dead_folder = tmp / fmt::format("{}-{}-1", digits, dead);
  fs::path own_file = tmp / fmt::format("{}-{}-7", digits, ::getpid());
  // This name is shorter than the 68 characters a temporary name needs, so it is never taken for a
  // leftover.
  fs::path stranger = tmp / "notes.txt";
  std::ofstream(dead_file) << "half";
  fs::create_directories(dead_folder / "0");
  std::ofstream(dead_folder / "0" / "0_0.webp") << "tile";
  std::ofstream(own_file) << "busy";
  std::ofstream(stranger) << "kept";

  ASSERT_TRUE(AssetStore::open(folder.path));
  EXPECT_FALSE(fs::exists(dead_file));
  EXPECT_FALSE(fs::exists(dead_folder));
  EXPECT_TRUE(fs::exists(own_file));
  EXPECT_TRUE(fs::exists(stranger));
}

TEST(AssetStore, WriteAtomicallyReplacesWholeFilesAndLeavesNoTemporaryOnFailure) {
  TempFolder folder;
  auto store = AssetStore::open(folder.path);
  ASSERT_TRUE(store);
  // The meta folder exists because open made it; write_atomically does not create folders.
  fs::path target = folder.path / "meta" / "x.json";
  ASSERT_TRUE(store->write_atomically(target, "first"));
  // The second write meets an existing file and must replace all of it.
  ASSERT_TRUE(store->write_atomically(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  // After a success nothing is left to delete, as the rename itself moved the file out of tmp.
  EXPECT_TRUE(fs::is_empty(folder.path / "tmp"));

  // The rename fails when the destination is a non-empty folder.
  fs::path blocked = folder.path / "meta" / "blocked";
  fs::create_directories(blocked / "inside");
  // The bytes are written and closed without trouble and only the last step fails, so this checks
  // that a finished temporary file is deleted too.
  auto failed = store->write_atomically(blocked, "bytes");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<asset_error::Io>(failed.error()));
  EXPECT_TRUE(fs::is_empty(folder.path / "tmp"));

  // A missing destination folder fails at the rename too, and nothing stays behind.
  EXPECT_FALSE(store->write_atomically(folder.path / "nowhere" / "x", "bytes"));
  EXPECT_TRUE(fs::is_empty(folder.path / "tmp"));
}

}  // namespace
}  // namespace kestu::assets
