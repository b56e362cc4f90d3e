#include "platform/process.hpp"

#include <system_error>

namespace kestu::platform {

std::expected<std::filesystem::path, std::string> own_program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

}  // namespace kestu::platform
