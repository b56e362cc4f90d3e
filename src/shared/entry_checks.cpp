/*
 * Checks the field values, reveals and coded-block progress of an entry directly on their JSON.
 * Each check starts with the shape and the member count, so the loops over keys and values run
 * only on maps within the limits; fields and reveals are measured in bytes last. The first failure
 * ends a check and its message becomes the error. Block ids and user ids follow one shared rule.
 */
#include "shared/entry_checks.hpp"

#include <fmt/format.h>

#include <array>

#include "shared/first_characters.hpp"

namespace kestu::shared {
namespace {

using Refused = std::unexpected<std::string>;

// Messages repeat a client's key or id only up to its first 70 characters.
constexpr std::size_t shown_id_characters = 70;

// Ids are checked for every reveal and every user of every coded block: one table lookup
// per byte.
constexpr std::array<bool, 256> id_bytes = [] {
  // Starts as all false, so bytes from 128 up are refused along with ASCII punctuation and spaces.
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
  return table;
}();

constexpr std::string_view reveal_form_message = R"(a reveal is a list of user ids or "all")";

// Accepts exactly "all" or a list of ids. An empty list passes, and a repeated id isn't refused
// but counts again towards the limit.
std::expected<void, std::string> check_reveal_value(const json::Value& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != "all")
      return Refused(std::string(reveal_form_message));
    return {};
  }
  if (!value.is_array()) return Refused(std::string(reveal_form_message));
  if (value.size() > max_users_per_reveal) {
    return Refused(
        fmt::format("a secret block is revealed to at most {} users", max_users_per_reveal));
  }
  for (const auto& user : value) {
    if (!user.is_string() || !is_block_id(user.get_ref<const std::string&>())) {
      return Refused(std::string("a reveal list holds user ids"));
    }
  }
  return {};
}

// `users` (a progress from 0 to 100 per user) and `tried` (any number per user).
std::expected<void, std::string> check_progress_map(const json::Value& progress, const char* member,
                                                    bool percent) {
  auto found = progress.find(member);
  // Only a missing member passes here; one that is present but null goes on and is refused as not
  // an object.
  if (found == progress.end()) return {};
  const json::Value& users = *found;
  if (!users.is_object()) return Refused(fmt::format("a coded block's {} is an object", member));
  // Too many users skips the loop and ends in the same message as a bad id or number.
  bool valid = users.size() <= max_users_per_coded_block;
  for (auto it = users.begin(); valid && it != users.end(); ++it) {
    const json::Value& number = it.value();
    // The type is tested before the number is read below, and it holds for `tried` too, which has
    // no range.
    valid = is_block_id(it.key()) && number.is_number();
    if (valid && percent) {
      double share = number.get<double>();
      valid = share >= 0.0 && share <= 100.0;
    }
  }
  if (!valid) return Refused(fmt::format("a coded block's {} isn't valid", member));
  return {};
}

}  // namespace

bool is_block_id(std::string_view text) {
  if (text.empty() || text.size() > max_block_id_bytes) return false;
  for (char c : text) {
    // Plain char can be signed, so without the cast a byte of "ü" could become a negative index.
    if (!id_bytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::expected<void, std::string> check_entry_fields(const json::Value* fields) {
  // Another shape passes because check_entry_data has by then read the data as an EntryData, where
  // `fields` must be a map.
  if (fields == nullptr || !fields->is_object()) return {};
  if (fields->size() > max_entry_field_values) {
    return Refused(fmt::format("an entry has at most {} field values", max_entry_field_values));
  }
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    const std::string& key = it.key();
    if (key.empty() || key.size() > max_entry_field_key_bytes) {
      return Refused(fmt::format("field key too long or empty: {}",
                                 first_characters(key, shown_id_characters)));
    }
  }
  // Exactly 65,536 bytes still pass. The size is that of the compact JSON text, so quotes, commas
  // and escapes count too.
  if (json::compact_size(*fields) > max_entry_fields_bytes) {
    return Refused(
        fmt::format("an entry's fields are limited to {} KB", max_entry_fields_bytes / 1024));
  }
  return {};
}

std::expected<void, std::string> check_reveals(const json::Value* reveals) {
  if (reveals == nullptr) return {};
  if (!reveals->is_object()) return Refused(std::string("reveals must be an object"));
  if (reveals->size() > max_revealed_blocks) {
    return Refused(fmt::format("an entry reveals at most {} secret blocks", max_revealed_blocks));
  }
  for (auto it = reveals->begin(); it != reveals->end(); ++it) {
    // The id is checked before its value, so a block with both wrong is reported by its id.
    if (!is_block_id(it.key())) {
      return Refused(fmt::format("not a secret block id: {}",
                                 first_characters(it.key(), shown_id_characters)));
    }
    if (auto checked = check_reveal_value(it.value()); !checked) return checked;
  }
  // The counts alone don't keep this small: 500 blocks of 100 users each would pass them.
  if (json::compact_size(*reveals) > max_entry_reveals_bytes) {
    return Refused(
        fmt::format("an entry's reveals are limited to {} KB", max_entry_reveals_bytes / 1024));
  }
  return {};
}

std::expected<void, std::string> check_coded_blocks(const json::Value* codes) {
  if (codes == nullptr) return {};
  if (!codes->is_object()) return Refused(std::string("codes must be an object"));
  if (codes->size() > max_coded_blocks) {
    return Refused(fmt::format("an entry has at most {} coded blocks", max_coded_blocks));
  }
  for (auto it = codes->begin(); it != codes->end(); ++it) {
    if (!is_block_id(it.key())) {
      return Refused(
          fmt::format("not a coded block id: {}", first_characters(it.key(), shown_id_characters)));
    }
    const json::Value& progress = it.value();
    if (!progress.is_object()) return Refused(std::string("a coded block's progress is an object"));
    // With both maps wrong the message names `users`. Other members of the progress are ignored.
    if (auto checked = check_progress_map(progress, "users", true); !checked) return checked;
    if (auto checked = check_progress_map(progress, "tried", false); !checked) return checked;
  }
  return {};
}

}  // namespace kestu::shared
