// Strict base64 on arbitrary text under a limit taken from the first two bytes: whatever decodes
// stays within the limit and encodes back to the very same text (the padding is canonical).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[0] | data[1] << 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto decoded = kestu::shared::decode_base64_limited(text, limit);
  if (!decoded) return 0;
  if (decoded->size() > limit) __builtin_trap();
  if (kestu::shared::encode_base64(*decoded) != text) __builtin_trap();
  return 0;
}
