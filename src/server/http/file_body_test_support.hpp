#pragma once
// What a file answer would send, read from the descriptor it carries, for tests that look at a
// handler's answer without a connection.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/open_inside.hpp"
#include "server/http/handler.hpp"

namespace kestu::server::http::testing {

// The bytes of the body's span; shorter when the file is.
inline std::string file_body_bytes(const FileBody& body) {
  std::string bytes(static_cast<std::size_t>(body.length), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t count = ::pread(body.opened->fd, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(body.offset + got));
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  bytes.resize(got);
  return bytes;
}

// Whether the body's descriptor holds the file at `path` (links followed).
inline bool holds_file(const FileBody& body, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return body.opened->info.st_dev == info.st_dev && body.opened->info.st_ino == info.st_ino;
}

// The bytes a response would send.
inline std::string sent_bytes(const Response& response) {
  return response.file ? file_body_bytes(*response.file) : response.body;
}

}  // namespace kestu::server::http::testing
