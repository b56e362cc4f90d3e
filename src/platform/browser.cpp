#include "platform/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace kestu::platform {

std::expected<void, std::string> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string link = url;
  char* argv[] = {program.data(), link.data(), nullptr};
  pid_t child = 0;
  int failure = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (failure != 0) return std::unexpected(std::string(std::strerror(failure)));
  // Reap it whenever it ends, without making anybody wait.
  std::thread([child] {
    int status = 0;
    waitpid(child, &status, 0);
  }).detach();
  return {};
}

}  // namespace kestu::platform
