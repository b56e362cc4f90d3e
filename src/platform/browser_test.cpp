#include "platform/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestu::platform {
namespace {

namespace fs = std::filesystem;

// A folder on PATH in front of the rest for the test's length, holding a stand-in opener.
struct OpenerOnPath {
  fs::path folder = fs::temp_directory_path() / ("kestu-browser-" + std::to_string(::getpid()));
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  explicit OpenerOnPath(std::optional<std::string> script) {
    fs::create_directories(folder);
    if (script) {
      std::ofstream(folder / "xdg-open") << *script;
      fs::permissions(folder / "xdg-open", fs::perms::owner_all);
    }
    // Without a script nothing else may be found either: the folder alone is the PATH.
    std::string path = script ? folder.string() + ":" + saved_path : folder.string();
    ::setenv("PATH", path.c_str(), 1);
  }
  ~OpenerOnPath() {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(folder);
  }
};

// Where the opener's standard input, output and error lead, as it writes them into the file
// named by its argument; then it talks the way xdg-open does on a machine without a desktop.
constexpr const char* reporting_opener = R"sh(#!/bin/sh
printf '%s\n' "$(readlink /proc/$$/fd/0)" "$(readlink /proc/$$/fd/1)" "$(readlink /proc/$$/fd/2)" > "$1.part"
mv "$1.part" "$1"
echo "/usr/bin/xdg-open: 882: www-browser: not found"
echo "xdg-open: no method available for opening '$1'" >&2
)sh";

TEST(OpenInBrowser, TheOpenersOutputGoesNowhere) {
  OpenerOnPath opener(reporting_opener);
  const fs::path report = opener.folder / "report";
  ASSERT_TRUE(open_in_browser(report.string()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(OpenInBrowser, AnOpenerThatIsNotThereIsTheSystemsError) {
  OpenerOnPath nothing(std::nullopt);
  auto opened = open_in_browser("http://localhost:1/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

}  // namespace
}  // namespace kestu::platform
