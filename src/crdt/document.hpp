#pragma once
// A co-edited text's shared document, held as the Yjs updates it was given: every client's
// structs in clock order (a range received twice is kept once) and the merged delete set. It
// answers with the whole document as one update, its state vector, and the update that a peer
// with a given state vector lacks, all in Yjs update encoding version 1. The server never reads
// the text itself, so the structs are carried as they are, not integrated into shared types.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "crdt/lib0.hpp"
#include "crdt/update.hpp"

namespace kestu::crdt {

// Client id to the number of clocks seen from that client without a gap.
using StateVector = std::map<std::uint64_t, std::uint64_t, std::greater<>>;

struct Document {
  std::map<std::uint64_t, std::vector<Struct>, std::greater<>> clients;
  DeleteSet deletes;
};

// Decodes the update and merges it in; a fault (described in the error) changes nothing.
std::expected<void, std::string> apply_update(Document& doc, ByteView update);

Bytes encode_state_as_update(const Document& doc);
StateVector state_vector(const Document& doc);
Bytes encode_state_vector(const StateVector& vector);
Bytes encode_state_vector(const Document& doc);

// The single byte 0 is the empty state vector; an empty byte string is not one.
std::expected<StateVector, std::string> decode_state_vector(ByteView bytes);

// Everything the document holds beyond `known`, and the whole delete set.
Bytes encode_diff(const Document& doc, const StateVector& known);

}  // namespace kestu::crdt
