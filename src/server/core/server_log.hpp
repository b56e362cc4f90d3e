#pragma once
// The server's log: the logger named "kestu_server" once start-up has made it, the default
// logger before that (tests, tools).

#include <memory>

#include <spdlog/spdlog.h>

namespace kestu::server {

std::shared_ptr<spdlog::logger> server_logger();

}  // namespace kestu::server
