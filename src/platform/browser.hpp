#pragma once
// Opening a link in the user's default browser (xdg-open on Linux).

#include <expected>
#include <string>

namespace kestu::platform {

// Starts the browser without waiting for it, its standard input, output and error on
// /dev/null; the error is the system's text when the command could not be started.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace kestu::platform
