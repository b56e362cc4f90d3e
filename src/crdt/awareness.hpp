#pragma once
// The awareness protocol of Yjs editors (y-protocols): a count, then per client its id, its clock
// and its state as JSON text, "null" meaning the client is gone. The server relays these updates
// untouched; it reads them only to remember, per session, which clients it announced and their
// last clocks, so it can announce their removal when the session leaves.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/lib0.hpp"

namespace kestu::crdt {

inline constexpr std::size_t max_awareness_entries = 64;
inline constexpr std::size_t max_awareness_clients = 8;

struct AwarenessEntry {
  std::uint64_t client = 0;
  std::uint32_t clock = 0;
  std::string_view state;  // JSON text, pointing into the parsed update

  bool removes() const { return state == "null"; }
};

// Client id to the last clock announced for it.
using AwarenessClocks = std::map<std::uint64_t, std::uint32_t>;

// Refuses (with "bad awareness update") an empty or malformed update, more than 64 entries, a
// clock beyond 32 bits, a state that is not UTF-8 and bytes after the last entry.
std::expected<std::vector<AwarenessEntry>, std::string> parse_awareness_update(ByteView update);

// Records the entries in order: a removal forgets its client, other entries set its clock; a
// client beyond the first eight is not recorded.
void record_awareness(AwarenessClocks& clocks, const std::vector<AwarenessEntry>& entries);

// The update that announces the end of every recorded client: its clock plus 1 and state "null".
Bytes encode_awareness_removal(const AwarenessClocks& clocks);

}  // namespace kestu::crdt
