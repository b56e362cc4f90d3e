// Schema patterns: the input up to its first NUL is read as an ECMAScript pattern, the rest is
// matched against it. Every pattern compiles or is refused with a text, and every match ends
// near its allowance, whatever one step of matching costs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  constexpr auto allowance = std::chrono::milliseconds(50);
  server::PatternSearch search(patterns, allowance);
  const auto start = std::chrono::steady_clock::now();
  (void)search.search(pattern, text);
  // Far past the allowance (instrumented code runs slower) is a match that does not stop.
  if (std::chrono::steady_clock::now() - start > 20 * allowance) std::abort();
  return 0;
}
