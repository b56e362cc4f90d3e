/*
 * Fills a buffer with random bytes from the kernel; an empty buffer succeeds without a call.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <sys/random.h>

namespace kestu::platform {

std::expected<void, std::string> random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // One call may give fewer bytes than asked, so each asks for the remainder.
    ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(os_randomness_error));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kestu::platform
