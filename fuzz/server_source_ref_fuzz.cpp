// Reading arbitrary text as a source reference: never crashes, and a reference it gives names
// a 16-character id, and written back in its own form reads the same again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/sources/source_ref.hpp"
#include "shared/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestu::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ref = parse_source_ref(text);
  if (!ref) return 0;
  if (!kestu::shared::is_valid_id(source_key(*ref))) __builtin_trap();
  if (const auto* adventure = std::get_if<AdventureRef>(&*ref)) {
    if (parse_source_ref("Adventure." + adventure->pack + "." + adventure->document) != ref) __builtin_trap();
  } else if (!kestu::shared::is_valid_id(std::get<CompendiumRef>(*ref).document)) {
    __builtin_trap();
  }
  return 0;
}
