// Range headers against a file length taken from the first byte: a satisfiable range always
// lies inside the file, first before last.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t length = data[0] == 255 ? UINT64_MAX : data[0];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  auto range = kestu::assets::parse_range(header, length);
  if (range.kind == kestu::assets::ByteRange::Kind::satisfiable && (range.first > range.last || range.last >= length))
    __builtin_trap();
  return 0;
}
