// Reading an effect file's name as a clip name: never crashes, always leaves a name when it
// answers, and reads the same name the same way twice. The input is the prefix, a newline and
// the file's stem.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/effects/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view prefix = newline == std::string_view::npos ? std::string_view("jb2a") : text.substr(0, newline);
  const std::string_view stem = newline == std::string_view::npos ? text : text.substr(newline + 1);
  auto parts = parse_clip_name(prefix, stem);
  if (!parts) return 0;
  if (parts->name.empty()) __builtin_trap();
  if (parse_clip_name(prefix, stem) != parts) __builtin_trap();
  return 0;
}
