/*
 * Runs read_file on real files in a temporary folder named after the process id, covering contents
 * and failures.
 */
#include "platform/files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/files.hpp"

namespace kestu::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, EveryByteOrTheSystemsError) {
  const fs::path folder = fs::temp_directory_path() / ("kestu-read-file-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  // Larger than one read, with a NUL and bytes that are not UTF-8.
  std::string bytes(200 * 1024 + 7, 'x');
  bytes[10] = '\0';
  bytes[11] = '\xff';
  // At 204807 bytes this exceeds three 64 KiB blocks, so read_file has to append several.
  test_support::write_file(folder / "big", bytes);
  test_support::write_file(folder / "empty", "");
  EXPECT_EQ(read_file(folder / "big").value(), bytes);
  EXPECT_EQ(read_file(folder / "empty").value(), "");
  EXPECT_EQ(read_file(folder / "absent").error(), std::errc::no_such_file_or_directory);
  // Linux opens a folder read-only without complaint; the error comes from the first read.
  EXPECT_EQ(read_file(folder).error(), std::errc::is_a_directory);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestu::platform
