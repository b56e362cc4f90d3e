#include "server/core/test_limits.hpp"

#include <cstdlib>

namespace kestu::server {

std::optional<double> test_limit_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace kestu::server
