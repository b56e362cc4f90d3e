#pragma once
// The operating system's random source. There is no fallback: when it fails, the caller's
// operation fails with "OS randomness".

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace kestu::platform {

inline constexpr std::string_view os_randomness_error = "OS randomness";

// Fills `out` from the kernel's generator (getrandom), in as few requests as it takes.
std::expected<void, std::string> random_bytes(std::span<std::byte> out);

}  // namespace kestu::platform
