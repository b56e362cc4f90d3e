#pragma once
// The structs of a Yjs update (binary encoding version 1), decoded for storage: each keeps what
// it needs to be written again whole or from any clock offset, without interpreting the shared
// types it belongs to. Decoding refuses whatever a Yjs client would fail to read, so a stored
// document never breaks the editors it is sent to.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/lib0.hpp"

namespace kestu::crdt {

struct Id {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const Id&) const = default;
};

// The low five bits of a struct's info byte: 0 a garbage-collected range, 1 to 9 the content
// kinds of an item, 10 a range the update leaves out.
enum class StructKind : std::uint8_t {
  gc = 0,
  deleted = 1,
  json = 2,
  binary = 3,
  string = 4,
  embed = 5,
  format = 6,
  type = 7,
  any = 8,
  doc = 9,
  skip = 10,
};

// One struct of one client, covering clocks [clock, clock + length).
struct Struct {
  std::uint64_t clock = 0;
  std::uint64_t length = 0;
  StructKind kind = StructKind::gc;
  bool has_parent_sub = false;  // the info bit; the key itself travels in `placement`
  std::optional<Id> origin;
  std::optional<Id> right_origin;
  // The parent and map key exactly as encoded; only written for an item without either origin.
  std::string placement;
  // The content as encoded. Strings: the UTF-8 text. JSON and any: the elements one after
  // another, `element_starts` giving where each begins. Deleted: nothing. Others: verbatim.
  std::string payload;
  std::vector<std::uint32_t> element_starts;

  std::uint64_t end() const { return clock + length; }
};

// Deleted ranges per client: start clock to length, touching ranges merged.
using DeleteSet = std::map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>, std::greater<>>;

struct ClientStructs {
  std::uint64_t client = 0;
  std::vector<Struct> structs;  // in clock order, without the left-out ranges
};

struct DecodedUpdate {
  std::vector<ClientStructs> clients;
  // Delete ranges in the order read; empty client entries dropped.
  std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>> deletes;
};

// Decodes a whole update; bytes after the delete set are refused.
std::expected<DecodedUpdate, std::string> decode_update(ByteView update);

// The struct without its first `units` clocks (0 < units < length). A string split inside a
// surrogate pair starts with U+FFFD, as Yjs splits it.
Struct slice_front(const Struct& s, std::uint64_t client, std::uint64_t units);

// Writes the struct from clock offset `offset` on.
void write_struct(Bytes& out, const Struct& s, std::uint64_t client, std::uint64_t offset);
void write_skip(Bytes& out, std::uint64_t length);
void write_delete_set(Bytes& out, const DeleteSet& deletes);

}  // namespace kestu::crdt
