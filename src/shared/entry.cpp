/*
 * Accepts or refuses an entry's JSON: it is first read as a whole record, then the raw maps are
 * checked one by one, and the first failure's message is returned.
 */
#include "shared/entry.hpp"

#include "shared/entry_checks.hpp"
#include "shared/read_record.hpp"

namespace kestu::shared {
namespace {

const json::Value* member_of(const json::Value& data, const char* name) {
  auto found = data.find(name);
  return found == data.end() ? nullptr : &*found;
}

}  // namespace

std::expected<void, std::string> check_entry_data(const json::Value& data) {
  // The record itself is dropped; only its error is used.
  if (auto read = read_record<EntryData>(data); !read)
    return std::unexpected(std::move(read.error()));
  if (auto checked = check_entry_fields(member_of(data, "fields")); !checked) return checked;
  if (auto checked = check_reveals(member_of(data, "reveals")); !checked) return checked;
  return check_coded_blocks(member_of(data, "codes"));
}

}  // namespace kestu::shared
