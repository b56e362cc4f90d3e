/*
 * Looks the logger up anew on each call, so later registration counts.
 */
#include "server/core/server_log.hpp"

namespace kestu::server {

std::shared_ptr<spdlog::logger> server_logger() {
  if (auto found = spdlog::get("kestu_server")) return found;
  return spdlog::default_logger();
}

}  // namespace kestu::server
