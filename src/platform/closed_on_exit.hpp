#pragma once
// An open file descriptor that is closed when its holder leaves scope. A caller that must see
// the close's own failure closes it itself first (std::exchange(holder.fd, -1)).

#include <unistd.h>

namespace kestu::platform {

struct ClosedOnExit {
  int fd = -1;
  ~ClosedOnExit() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kestu::platform
