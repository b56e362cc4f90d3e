#pragma once
// For tests that check the program's work with outside tools (sqlite3, openssl, curl, python3).

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace kestu::test_support {

struct ShellResult {
  std::string output;  // what the command wrote to its standard output
  int exit_code = -1;  // -1 when it could not be started or did not exit normally
};

// Runs `command` through the shell and waits for it to end.
inline ShellResult run_shell(const std::string& command) {
  ShellResult result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, count);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kestu::test_support
