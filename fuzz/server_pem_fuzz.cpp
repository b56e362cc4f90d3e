// The PEM reader of the HTTPS certificate and key files: any bytes give blocks, a chain, a key
// or an error text, and the key (when one is found) goes through the TLS library's checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http/tls_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chain = kestu::server::http::certificate_chain(text);
  auto key = kestu::server::http::private_key(text);
  if (chain && key) (void)kestu::server::http::tls_settings(*chain, *key);
  return 0;
}
