// A metadata file as found on disk: whatever reads back writes again and reads back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = kestu::assets::read_meta_json(text);
  if (!meta) return 0;
  auto written = kestu::assets::write_meta_json(*meta);
  if (!written) return 0;
  auto again = kestu::assets::read_meta_json(*written);
  if (!again) __builtin_trap();
  auto rewritten = kestu::assets::write_meta_json(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
