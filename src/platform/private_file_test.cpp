/*
 * Exercises write_private_file on real files, once for a successful replacement and once for a
 * failure at either end of its steps: opening the temporary and renaming it.
 */
#include "platform/private_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kestu::platform {
namespace {

namespace fs = std::filesystem;

// Made and removed with its scope, so a failed ASSERT that leaves the test early still cleans up.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("kestu-private-file-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Permission bits only; the mask drops the file type that st_mode also holds.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(PrivateFile, ReplacesTheFileWithOwnerOnlyModeAndLeavesNoTemporary) {
  Folder folder;
  fs::path file = folder.path / "key.pem";
  fs::path temporary = folder.path / "key.pem.new";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));
  // A temporary left readable by everyone by an earlier run is made private again.
  std::ofstream(temporary) << "stale and longer";
  fs::permissions(temporary, fs::perms(0644));

  // The explicit length 7 keeps the NUL and what follows; without it the string would end at
  // "new".
  ASSERT_TRUE(write_private_file(file, temporary, std::string("new\0key", 7)));
  EXPECT_EQ(contents(file), std::string("new\0key", 7));
  // The target was 0644 before; the rename brings the temporary's mode along with its content.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(PrivateFile, FailuresSayWhichStepFailedAndLeaveTheOldFile) {
  Folder folder;
  fs::path file = folder.path / "key.pem";
  std::ofstream(file) << "old";

  // The temporary's parent folder does not exist, so open fails before anything is written.
  auto unopenable = write_private_file(file, folder.path / "missing" / "key.pem.new", "new");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(unopenable.error().renaming);

  // A folder in the file's place: the bytes are written, the rename fails.
  fs::path occupied = folder.path / "occupied";
  // A regular file cannot be renamed over a folder, so only the last step fails.
  fs::create_directories(occupied / "inside");
  fs::path temporary = folder.path / "occupied.new";
  auto unrenamable = write_private_file(occupied, temporary, "new");
  ASSERT_FALSE(unrenamable);
  EXPECT_TRUE(unrenamable.error().renaming);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(contents(file), "old");
}

}  // namespace
}  // namespace kestu::platform
