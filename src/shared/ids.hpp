#pragma once
// Identifiers and tokens. Ids are 16 characters from A–Z a–z 0–9; tokens are 64 lower-case
// hexadecimal digits. Both draw on the operating system's random source and fail with
// "OS randomness" when it does.

#include <expected>
#include <string>
#include <string_view>

namespace kestu::shared {

inline constexpr std::size_t id_length = 16;
inline constexpr std::string_view id_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Each character is one random byte taken modulo 62.
std::expected<std::string, std::string> random_id();

bool is_valid_id(std::string_view text);

// A 16-character id derived from a source key (its UTF-8 bytes), the same in every run and
// build: an imported document keeps its id when imported again.
std::string stable_id(std::string_view key);

// 32 random bytes as 64 lower-case hexadecimal digits: session, invitation, key and link tokens.
std::expected<std::string, std::string> random_hex_token();

}  // namespace kestu::shared
