#pragma once
// Limits that peer tests shorten through the environment, so that a bound measured in seconds
// or megabytes is reached in a test's time. Unset or not a positive number: the real limit.

#include <optional>

namespace kestu::server {

// The positive number the environment variable `name` holds, if it holds one.
std::optional<double> test_limit_from_environment(const char* name);

}  // namespace kestu::server
