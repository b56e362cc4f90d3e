/*
 * Asks spdlog's registry for each name in turn, where an unregistered name gives null, before
 * taking the default logger.
 */
#include "server/core/named_logger.hpp"

#include <spdlog/spdlog.h>

namespace kestu::server {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name, const std::string& fallback) {
  if (auto found = spdlog::get(name)) return found;
  if (!fallback.empty()) {
    if (auto found = spdlog::get(fallback)) return found;
  }
  return spdlog::default_logger();
}

}  // namespace kestu::server
