#pragma once
// Limits that peer tests shorten through the environment, so that a bound measured in seconds
// or megabytes is reached in a test's time. Unset or not a positive number: the real limit.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestu::server {

// The positive number the environment variable `name` holds, if it holds one.
std::optional<double> test_limit_from_environment(const char* name);

// The same number read as seconds, and as MiB in bytes.
std::optional<std::chrono::steady_clock::duration> test_seconds_from_environment(const char* name);
std::optional<std::uint64_t> test_mib_from_environment(const char* name);

}  // namespace kestu::server
