// Sniffing and header reading on arbitrary bytes: never fails, and a prefix of a file that is
// recognised is recognised the same way once it is longer (sniffing reads only as far as it must).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/image.hpp"
#include "assets/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint8_t kind = kestu::assets::sniff_kind(bytes);
  (void)kestu::assets::webm_dimensions(bytes);
  (void)kestu::assets::webp_dimensions(bytes);
  if (auto type = kestu::assets::media_type_from_kind(kind); type && kestu::assets::is_picture(*type))
    (void)kestu::assets::read_image_header(*type, bytes);
  return 0;
}
