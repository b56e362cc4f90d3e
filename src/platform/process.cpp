#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <sys/types.h>

namespace kestu::platform {

std::expected<std::filesystem::path, std::string> own_program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

bool process_has_ended(long long pid) {
  if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace kestu::platform
