/*
 * Merges Yjs updates into per-client lists of structs and a delete set, and writes them back whole
 * or as the part a peer lacks. apply_update decodes first, lets structs_by_client gather and order
 * the structs, then calls merge_client and add_delete. The encoders rely on what this leaves
 * behind: lists sorted by clock, without overlaps but possibly with gaps. encode_diff turns gaps
 * between structs into skips, while contiguous_clock stops at the first one.
 */
#include "crdt/document.hpp"

#include <algorithm>

#include "platform/try.hpp"

namespace kestu::crdt {
namespace {

// Appends, joining adjacent garbage-collected ranges into one.
void push_struct(std::vector<Struct>& structs, Struct s) {
  if (!structs.empty()) {
    Struct& last = structs.back();
    // A range of 2 clocks at 0 followed by one of 3 at 2 becomes 5 clocks at 0; a gap or another
    // kind keeps them apart.
    if (last.kind == StructKind::gc && s.kind == StructKind::gc && last.end() == s.clock) {
      last.length += s.length;
      return;
    }
  }
  structs.push_back(std::move(s));
}

// Merges one client's incoming structs (in clock order, not overlapping each other) into the
// stored ones. Where two overlap, the one that starts earlier keeps the range and the other is
// cut to begin after it; on an equal start the stored one stays.
void merge_client(std::vector<Struct>& stored, std::vector<Struct> incoming, std::uint64_t client) {
  if (incoming.empty()) return;
  // Nothing overlaps when the new clocks start at or past the stored end, so they are appended
  // without rebuilding the list.
  if (stored.empty() || incoming.front().clock >= stored.back().end()) {
    for (auto& s : incoming) push_struct(stored, std::move(s));
    return;
  }
  std::vector<Struct> merged;
  merged.reserve(stored.size() + incoming.size());
  std::size_t i = 0, j = 0;
  while (i < stored.size() || j < incoming.size()) {
    const bool take_stored =
        j == incoming.size() || (i < stored.size() && stored[i].clock <= incoming[j].clock);
    Struct& next = take_stored ? stored[i++] : incoming[j++];
    // `covered` is the first clock past what `merged` holds. With it at 4, a struct of clocks 1 to
    // 3 is dropped, and one of clocks 3 to 5 loses its first clock.
    const std::uint64_t covered = merged.empty() ? 0 : merged.back().end();
    if (next.end() <= covered) continue;
    if (next.clock < covered) {
      push_struct(merged, slice_front(next, client, covered - next.clock));
    } else {
      push_struct(merged, std::move(next));
    }
  }
  stored = std::move(merged);
}

// Adds a range with the rule Yjs merges delete sets by: ranges that overlap or touch join.
void add_delete(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t clock,
                std::uint64_t length) {
  // Stored ranges are kept apart from each other, so only the one just before the first that
  // starts after `clock` can contain or touch it from the left.
  auto it = ranges.upper_bound(clock);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second >= clock) {
      // With 0+2 and 5+1 stored (start + length), adding 2+3 stretches the first to length 5, and
      // the loop below takes in the second for length 6. The max keeps a range that already
      // reaches further.
      before->second = std::max(before->second, clock + length - before->first);
      it = before;
    } else {
      it = ranges.emplace_hint(it, clock, length);
    }
  } else {
    it = ranges.emplace_hint(it, clock, length);
  }
  // The joined range may now reach the ranges after it.
  for (auto next = std::next(it); next != ranges.end() && it->first + it->second >= next->first;
       next = ranges.erase(next))
    it->second = std::max(it->second, next->first + next->second - it->first);
}

std::uint64_t contiguous_clock(const std::vector<Struct>& structs) {
  std::uint64_t clock = 0;
  for (const auto& s : structs) {
    // A client whose first struct starts past 0 gives 0; structs holding just clocks 0 and 3 give
    // 1.
    if (s.clock != clock) break;
    clock = s.end();
  }
  return clock;
}

// One update may hold several sections of one client, in any order: they are put in clock
// order and freed of overlaps (by the same rule as the merge) so each client merges once.
std::map<std::uint64_t, std::vector<Struct>> structs_by_client(std::vector<ClientStructs> sections) {
  std::map<std::uint64_t, std::vector<Struct>> by_client;
  std::map<std::uint64_t, bool> needs_sorting;
  for (auto& section : sections) {
    auto& structs = by_client[section.client];
    // Set when a client turns up again with structs already collected; a single section keeps the
    // order it was decoded in.
    needs_sorting[section.client] |= !structs.empty();
    for (auto& s : section.structs) structs.push_back(std::move(s));
  }
  for (auto& [client, structs] : by_client) {
    if (!needs_sorting[client]) continue;
    // Stable, so of two structs with the same clock the one received first comes first and keeps
    // its range.
    std::stable_sort(structs.begin(), structs.end(),
                     [](const Struct& a, const Struct& b) { return a.clock < b.clock; });
    std::vector<Struct> ordered;
    for (auto& s : structs) {
      const std::uint64_t covered = ordered.empty() ? 0 : ordered.back().end();
      if (s.end() <= covered) continue;
      push_struct(ordered, s.clock < covered ? slice_front(s, client, covered - s.clock) : std::move(s));
    }
    structs = std::move(ordered);
  }
  return by_client;
}

}  // namespace

std::expected<void, std::string> apply_update(Document& doc, ByteView update) {
  // Decoding finishes before `doc` is touched, which is why a malformed update changes nothing.
  DecodedUpdate decoded = TRY(decode_update(update));
  for (auto& [client, structs] : structs_by_client(std::move(decoded.clients)))
    merge_client(doc.clients[client], std::move(structs), client);
  // The index above creates an entry even for a section without structs; such clients are dropped
  // again.
  std::erase_if(doc.clients, [](const auto& entry) { return entry.second.empty(); });
  for (const auto& [client, ranges] : decoded.deletes) {
    auto& stored = doc.deletes[client];
    for (const auto& [clock, length] : ranges) add_delete(stored, clock, length);
  }
  return {};
}

Bytes encode_diff(const Document& doc, const StateVector& known) {
  Bytes out;
  struct Section {
    std::uint64_t client;
    const std::vector<Struct>* structs;
    std::size_t first;
    std::uint64_t from;
  };
  std::vector<Section> sections;
  for (const auto& [client, structs] : doc.clients) {
    const auto found = known.find(client);
    const std::uint64_t from = found == known.end() ? 0 : found->second;
    // The binary search needs the ends to rise along the list, which sorted structs without
    // overlaps ensure.
    const auto first = std::partition_point(structs.begin(), structs.end(),
                                            [&](const Struct& s) { return s.end() <= from; });
    if (first != structs.end())
      sections.push_back({client, &structs, static_cast<std::size_t>(first - structs.begin()), from});
  }
  write_varuint(out, sections.size());
  for (const auto& section : sections) {
    const auto& structs = *section.structs;
    // Skips count as structs: two structs holding clocks 0 and 3 give 2 + 1 = 3.
    std::uint64_t count = structs.size() - section.first;
    for (std::size_t i = section.first + 1; i < structs.size(); ++i)
      if (structs[i].clock != structs[i - 1].end()) ++count;  // a left-out range between them
    const Struct& first = structs[section.first];
    // For a peer that knows 2 clocks, a first struct at clock 0 is written from offset 2; one that
    // starts beyond `from` is written whole.
    const std::uint64_t offset = section.from > first.clock ? section.from - first.clock : 0;
    write_varuint(out, count);
    write_varuint(out, section.client);
    write_varuint(out, first.clock + offset);
    write_struct(out, first, section.client, offset);
    for (std::size_t i = section.first + 1; i < structs.size(); ++i) {
      if (structs[i].clock != structs[i - 1].end())
        write_skip(out, structs[i].clock - structs[i - 1].end());
      write_struct(out, structs[i], section.client, 0);
    }
  }
  // Sent whole, since a state vector tells nothing about the deletions a peer has.
  write_delete_set(out, doc.deletes);
  return out;
}

Bytes encode_state_as_update(const Document& doc) { return encode_diff(doc, {}); }

StateVector state_vector(const Document& doc) {
  StateVector vector;
  for (const auto& [client, structs] : doc.clients)
    if (const std::uint64_t clock = contiguous_clock(structs); clock > 0) vector[client] = clock;
  return vector;
}

Bytes encode_state_vector(const StateVector& vector) {
  Bytes out;
  write_varuint(out, vector.size());
  for (const auto& [client, clock] : vector) {
    write_varuint(out, client);
    write_varuint(out, clock);
  }
  return out;
}

Bytes encode_state_vector(const Document& doc) { return encode_state_vector(state_vector(doc)); }

std::expected<StateVector, std::string> decode_state_vector(ByteView bytes) {
  Reader reader{bytes};
  StateVector vector;
  const std::uint64_t count = TRY(read_varuint(reader));
  // Nothing is reserved from `count`, so an inflated one simply runs out of data.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t client = TRY(read_safe_varuint(reader));
    vector[client] = TRY(read_safe_varuint(reader));
  }
  if (!reader.at_end()) return std::unexpected("unexpected data after the state vector");
  return vector;
}

}  // namespace kestu::crdt
