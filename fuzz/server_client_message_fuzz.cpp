// The reader of the live table's client messages: any frame gives a message or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/world/client_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestu::server::read_client_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
