/*
 * Runs the resolver against a temporary folder that stands in for the mount root, covering the
 * fallback to it and the rule that an existing path wins.
 */
#include "server/core/user_path.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

struct MountRoot {
  // The process id and a random number keep test runs at the same time apart.
  fs::path path = fs::temp_directory_path() / fmt::format("kestu-mnt-{}-{}", ::getpid(), std::random_device{}());
  MountRoot() {
    fs::create_directories(path / "d/games/x");
    fs::create_directories(path / "c/x/y");
    fs::create_directories(path / "e/Drachen Über");
  }
  ~MountRoot() {
    // Clean-up runs in a destructor, so a failure is swallowed instead of thrown.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The resolver appends the drive letter directly, hence the closing slash.
  std::string root() const { return path.string() + "/"; }
};

TEST(ResolveUserPath, DrivePathsFallBackToTheirMountPoint) {
  MountRoot mounts;
  const std::string root = mounts.root();
  fs::path existing = mounts.path / "c";
  struct Case {
    std::string typed;
    std::string expected;
  };
  const Case cases[] = {
      {"  D:\\games\\x  ", root + "d/games/x"},
      {"d:", root + "d"},
      {"C:/x/y", root + "c/x/y"},
      {"E:\\Drachen Über", root + "e/Drachen Über"},
      // Other shapes, or a drive path with nothing under the mount point, come back trimmed.
      {"1:\\x", "1:\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\t Q:\\nowhere \n", "Q:\\nowhere"},
      {"\u00a0relative/nowhere\u3000", "relative/nowhere"},
      // Something that exists is used as typed, without the mount point.
      {" " + existing.string() + " ", existing.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_user_path(c.typed, root).string(), c.expected) << c.typed;
}

TEST(ResolveUserPath, AnExistingPathIsNeverRewritten) {
  MountRoot mounts;
  // The mount root also holds a folder c, so a resolver that rewrote first would return that one
  // instead.
  fs::path drive_like = mounts.path / "c:";
  fs::create_directories(drive_like);
  fs::path before = fs::current_path();
  fs::current_path(mounts.path);
  EXPECT_EQ(resolve_user_path("c:", mounts.root()).string(), "c:");
  // The working directory belongs to the whole process and must leave the folder before it is
  // removed.
  fs::current_path(before);
}

}  // namespace
}  // namespace kestu::server
