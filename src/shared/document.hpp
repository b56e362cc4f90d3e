#pragma once
// The envelope of every world object as plain records: seven fixed members around a free
// JSON `data`. Its JSON forms live with the op engine; the Foundry conversion fills the
// same records, so both share this one definition.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "shared/document_kind.hpp"

namespace kestu::shared {

// Ascending: a higher level allows more. Above none: may see; owner: may change.
enum class AccessLevel : std::uint8_t { none = 0, limited = 1, observer = 2, owner = 3 };

struct Ownership {
  AccessLevel default_level = AccessLevel::none;
  std::map<std::string, AccessLevel, std::less<>> users;  // ordered by user id, byte-wise

  bool operator==(const Ownership&) const = default;
};

struct Document {
  std::string id;
  DocKind kind = DocKind::scene;
  std::optional<std::string> type;
  std::optional<std::string> parent;
  json::Value data;
  Ownership ownership;
  std::uint64_t version = 0;
};

}  // namespace kestu::shared
