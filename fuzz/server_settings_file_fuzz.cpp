// The settings file reader (TOML): any bytes give settings or an error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/settings/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestu::server::load_config(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
