#pragma once
// Writing to an open file descriptor.

#include <expected>
#include <string_view>
#include <system_error>

namespace kestu::platform {

// Writes every byte, going on after short writes and interrupted calls; the system's error
// when a write fails.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace kestu::platform
