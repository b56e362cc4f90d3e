#include "platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace kestu::platform {

std::expected<void, std::string> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string link = url;
  char* argv[] = {program.data(), link.data(), nullptr};
  // The opener's own words (on a machine without a desktop, a page of them) would land in the
  // middle of the server's console; it reads nothing either.
  auto system_text = [](int failure) { return std::unexpected(std::string(std::strerror(failure))); };
  posix_spawn_file_actions_t quiet;
  if (int failure = posix_spawn_file_actions_init(&quiet); failure != 0) return system_text(failure);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> release(
      &quiet, posix_spawn_file_actions_destroy);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int mode = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int failure = posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", mode, 0); failure != 0)
      return system_text(failure);
  }
  pid_t child = 0;
  if (int failure = posix_spawnp(&child, program.c_str(), &quiet, nullptr, argv, environ); failure != 0)
    return system_text(failure);
  // Reap it whenever it ends, without making anybody wait.
  std::thread([child] {
    int status = 0;
    waitpid(child, &status, 0);
  }).detach();
  return {};
}

}  // namespace kestu::platform
