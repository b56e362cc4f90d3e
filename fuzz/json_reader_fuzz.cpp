// The JSON text reader: any bytes give a value or an error; a value written back (compact
// or pretty) reads again as an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

using namespace kestu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::parse_prefix(text);
  auto value = json::parse(text);
  if (!value) return 0;
  const std::string compact = json::write(*value);
  if (compact.size() != json::compact_size(*value)) std::abort();
  for (const std::string& written : {compact, json::write_pretty(*value)}) {
    auto again = json::parse(written);
    if (!again || !json::equal(*value, *again)) std::abort();
  }
  return 0;
}
