/*
 * Answers questions about processes and the open file limit from procfs and POSIX calls. Failures
 * come back as values: an error text, false or none. The functions share no state of their own;
 * the limit is the kernel's, so open_file_limit shows what raise_open_file_limit achieved.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <sys/resource.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>

namespace kestu::platform {

std::expected<std::filesystem::path, std::string> own_program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

bool process_has_ended(long long pid) {
  // To kill, 0 and negative ids mean process groups, and 4294967297 cut to a 32-bit pid_t would
  // ask about process 1. Such ids count as not ended.
  if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) return false;
  // Signal 0 delivers nothing and only checks that the process exists. EPERM also fails the call,
  // but proves that it does.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::expected<void, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // Linux refuses a soft limit past nr_open, however high the hard one.
    unsigned long long most = 0;
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    // Without a readable nr_open there is no finite target, so the limit stays as it is and the
    // call still succeeds.
    if (!(nr_open >> most) || most == 0) return {};
    wanted = static_cast<rlim_t>(most);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return {};
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace kestu::platform
