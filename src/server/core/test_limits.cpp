/*
 * Reads a positive number from the environment and turns it into a duration or a byte count, with
 * nullopt for every miss.
 */
#include "server/core/test_limits.hpp"

#include <cstdlib>

namespace kestu::server {

std::optional<double> test_limit_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // Written as a negation so that NaN is refused too.
  if (end == text || !(value > 0)) return std::nullopt;
  return value;
}

std::optional<std::chrono::steady_clock::duration> test_seconds_from_environment(const char* name) {
  auto seconds = test_limit_from_environment(name);
  if (!seconds) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
}

std::optional<std::uint64_t> test_mib_from_environment(const char* name) {
  auto mib = test_limit_from_environment(name);
  if (!mib) return std::nullopt;
  // Multiplied before the cast, so fractions count: 0.5 gives 524288 bytes.
  return static_cast<std::uint64_t>(*mib * 1024 * 1024);
}

}  // namespace kestu::server
