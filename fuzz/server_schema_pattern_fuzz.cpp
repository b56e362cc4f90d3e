// Schema patterns: the input up to its first NUL is read as an ECMAScript pattern, the rest is
// matched against it. Every pattern compiles or is refused with a text, and every match ends
// within its allowance.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/systems/schema_strings.hpp"

using namespace kestu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string pattern(input.substr(0, split));
  const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto compiled = server::compile_schema_pattern(pattern);
  if (!compiled) return 0;
  server::SchemaPatterns patterns;
  patterns.emplace(pattern, std::move(*compiled));
  server::PatternSearch search(patterns, std::chrono::milliseconds(50));
  (void)search.search(pattern, text);
  return 0;
}
