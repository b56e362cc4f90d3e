#pragma once
// The server's loggers, looked up by name the same way everywhere.

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace kestu::server {

// The logger registered under `name`, else the one under `fallback` when one is given, else
// spdlog's default logger (tests and tools run without the server's loggers).
std::shared_ptr<spdlog::logger> named_logger(const std::string& name, const std::string& fallback = {});

}  // namespace kestu::server
