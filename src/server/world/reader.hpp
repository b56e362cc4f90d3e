#pragma once
// Whose view a published link or a GM's preview shows.

#include <optional>
#include <span>
#include <string_view>

#include "server/world/session_user.hpp"

namespace kestu::server {

// The reader text that names no member: whoever holds a link, seeing each document's default
// access as a player who owns nothing.
inline constexpr std::string_view everyone_reader = "everyone";
inline constexpr std::string_view everyone_reader_name = "Everyone";

// For the exact text "everyone" the reader "Everyone" (empty id, role player); otherwise a copy
// of the first member whose id equals the text byte for byte; none when nobody matches.
// GM-level results are the caller's to judge.
std::optional<SessionUser> choose_reader(std::span<const SessionUser> members, std::string_view reader);

}  // namespace kestu::server
