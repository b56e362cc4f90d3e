/*
 * Reads awareness updates into entries, keeps the last clock per client and writes the update that
 * ends those clients. parse_awareness_update hides the detailed fault of parse_entries behind one
 * message; its entries go to record_awareness, and the resulting map to encode_awareness_removal.
 */
#include "crdt/awareness.hpp"

#include <limits>

#include "platform/try.hpp"

namespace kestu::crdt {
namespace {

// The first fault, for tests and logs; callers see only "bad awareness update".
std::expected<std::vector<AwarenessEntry>, std::string> parse_entries(ByteView update) {
  Reader reader{update};
  const std::uint64_t count = TRY(read_varuint(reader));
  // Checked before the loop, so a huge count is refused without reading entries.
  if (count > max_awareness_entries) return std::unexpected("too many entries");
  std::vector<AwarenessEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t client = TRY(read_varuint(reader));
    const std::uint64_t clock = TRY(read_varuint(reader));
    if (clock > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("clock out of range");
    const std::string_view state = TRY(read_var_string(reader));
    // The state is a view, so the update's bytes must outlive the entries.
    entries.push_back({client, static_cast<std::uint32_t>(clock), state});
  }
  if (!reader.at_end()) return std::unexpected("unexpected data after the last entry");
  return entries;
}

}  // namespace

std::expected<std::vector<AwarenessEntry>, std::string> parse_awareness_update(ByteView update) {
  auto entries = parse_entries(update);
  if (!entries) return std::unexpected("bad awareness update");
  return entries;
}

void record_awareness(AwarenessClocks& clocks, const std::vector<AwarenessEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.removes()) {
      // Frees a place at once, so a later entry of the same update can take it.
      clocks.erase(entry.client);
    } else if (auto found = clocks.find(entry.client); found != clocks.end()) {
      found->second = entry.clock;
    } else if (clocks.size() < max_awareness_clients) {
      clocks.emplace(entry.client, entry.clock);
    }
  }
}

Bytes encode_awareness_removal(const AwarenessClocks& clocks) {
  Bytes out;
  write_varuint(out, clocks.size());
  for (const auto& [client, clock] : clocks) {
    write_varuint(out, client);
    // Widened first: clock 4294967295 becomes 4294967296 instead of wrapping to 0.
    write_varuint(out, std::uint64_t{clock} + 1);
    write_var_bytes(out, "null");
  }
  return out;
}

}  // namespace kestu::crdt
