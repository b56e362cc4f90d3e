#pragma once

// Limits on the three often-changed maps of an entry's data: its field values,
// which secret blocks are revealed to whom, and each user's progress in its coded
// blocks. Each check reads only; an absent member is a null pointer.

#include <expected>
#include <string>

#include "json/json.hpp"

namespace kestu::shared {

inline constexpr std::size_t max_entry_field_values = 200;
inline constexpr std::size_t max_entry_field_key_bytes = 64;
inline constexpr std::size_t max_entry_fields_bytes = 65536;
inline constexpr std::size_t max_revealed_blocks = 500;
inline constexpr std::size_t max_users_per_reveal = 100;
inline constexpr std::size_t max_entry_reveals_bytes = 65536;
inline constexpr std::size_t max_coded_blocks = 500;
inline constexpr std::size_t max_block_id_bytes = 64;
inline constexpr std::size_t max_users_per_coded_block = 100;

// A block id or user id: 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_block_id(std::string_view text);

std::expected<void, std::string> check_entry_fields(const json::Value* fields);
std::expected<void, std::string> check_reveals(const json::Value* reveals);
std::expected<void, std::string> check_coded_blocks(const json::Value* codes);

}  // namespace kestu::shared
