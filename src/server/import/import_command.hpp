#pragma once
// `kestu-server import`: the Foundry world import from the command line, on behalf of the
// first administrator, with the report on standard output and a summary on standard error.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/api_error.hpp"
#include "server/import/foundry_import.hpp"

namespace kestu::server {

struct AppState;

inline constexpr std::string_view import_usage_text =
    "usage: kestu-server import <foundry world folder> [--into <world id>] [--title <title>] [--system <id>] "
    "[--skip-changed] [--no-packs]\n"
    "Stop the server first: the import writes the world database directly.";
inline constexpr std::string_view no_admin_text = "no admin account yet: start the server once and set the admin password";
inline constexpr std::string_view server_running_text = "the server is running on this data folder: stop it first";

struct ImportUsageError {};

// The request the arguments after `import` ask for, or a usage error.
std::variant<ImportRequest, ImportUsageError> parse_import_arguments(const std::vector<std::string>& args);

// import failed: ApiError(409, "an import is already running")
std::string import_failure_line(const ApiError& error);

// The whole subcommand; its exit status (0 done, 1 failed, 2 wrong command line).
boost::asio::awaitable<int> run_import_command(AppState& state, std::vector<std::string> args);

}  // namespace kestu::server
