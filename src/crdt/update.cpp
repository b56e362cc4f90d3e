/*
 * Turns a Yjs update into structs and delete ranges, and writes them back out. decode_update walks
 * the client sections and then the delete set; for each item, read_item takes the origins or the
 * parent, and read_content checks the content and copies what must be kept. Structs carry no clock
 * of their own in the encoding: clocks are summed from the section's start clock, so a wrong
 * length would shift every later struct of that client. slice_front and write_struct both cut at a
 * clock offset, using the element starts recorded while reading.
 */
#include "crdt/update.hpp"

#include <limits>

#include "json/json.hpp"
#include "platform/try.hpp"

namespace kestu::crdt {
namespace {

// Values inside items nest; deeper nesting than any editor writes is refused, not recursed into.
constexpr int max_value_depth = 512;

// Yjs counts string lengths in UTF-16 code units.
std::uint64_t utf16_length(std::string_view utf8) {
  std::uint64_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Continuation bytes (10xxxxxx) add nothing, so each character counts once, at its lead byte.
    // A lead of F0 or above starts a character beyond U+FFFF, which takes two units: one ASCII
    // letter and one emoji of that range give 1 + 2 = 3.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The text from UTF-16 offset `units` on. An offset between the two halves of a surrogate pair
// leaves a lone low surrogate, which Yjs writes as U+FFFD.
std::string utf8_from_unit(std::string_view utf8, std::uint64_t units) {
  std::size_t pos = 0;
  while (units > 0 && pos < utf8.size()) {
    const auto byte = static_cast<std::uint8_t>(utf8[pos]);
    // The lead byte alone decides the size, which relies on the text being valid UTF-8, as
    // read_var_string checks.
    const std::size_t size = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // One unit left before a four-byte character means the cut falls inside its pair. U+FFFD
    // counts as one unit, just like the half it replaces, so the length in units still adds up.
    if (size == 4 && units == 1) return "\xEF\xBF\xBD" + std::string(utf8.substr(pos + 4));
    units -= size == 4 ? 2 : 1;
    pos += size;
  }
  return std::string(utf8.substr(pos));
}

std::expected<void, std::string> check_json(std::string_view text) {
  if (!json::parse(text)) return std::unexpected("content is not JSON");
  return {};
}

// Keeps nothing of the value: it proves that the value is well formed and leaves the reader at its
// end, so that callers can copy the bytes passed over.
std::expected<void, std::string> skip_any(Reader& reader, int depth) {
  // The outermost value has depth 0 and each object or array adds one, which bounds the stack used
  // by hostile or damaged input.
  if (depth > max_value_depth) return std::unexpected("values nested too deeply");
  const std::uint8_t tag = TRY(read_byte(reader));
  switch (tag) {
    case 127:  // undefined
    case 126:  // null
    case 121:  // false
    case 120:  // true
      return {};
    case 125:  // integer
      return skip_varint(reader);
    case 124:  // float32
      TRY(read_bytes(reader, 4));
      return {};
    case 123:  // float64
    case 122:  // bigint64
      TRY(read_bytes(reader, 8));
      return {};
    case 119:  // string
      TRY(read_var_string(reader));
      return {};
    case 118: {  // object
      const std::uint64_t count = TRY(read_varuint(reader));
      // The count needs no check of its own: an entry takes at least two bytes, so a count that is
      // too large runs into the end of the data.
      for (std::uint64_t i = 0; i < count; ++i) {
        TRY(read_var_string(reader));
        TRY(skip_any(reader, depth + 1));
      }
      return {};
    }
    case 117: {  // array
      const std::uint64_t count = TRY(read_varuint(reader));
      for (std::uint64_t i = 0; i < count; ++i) TRY(skip_any(reader, depth + 1));
      return {};
    }
    case 116:  // bytes
      TRY(read_var_bytes(reader));
      return {};
    default:
      return std::unexpected("unknown value type " + std::to_string(tag));
  }
}

// Start must be an earlier position of the same reader. The result is a copy, so structs do not
// depend on the update's buffer.
std::string chars_between(const Reader& reader, std::size_t start) {
  return std::string(as_chars(reader.data.subspan(start, reader.pos - start)));
}

std::expected<Id, std::string> read_id(Reader& reader) {
  const std::uint64_t client = TRY(read_safe_varuint(reader));
  const std::uint64_t clock = TRY(read_safe_varuint(reader));
  return Id{client, clock};
}

// Reads a list of JSON texts or of lib0 values: a count, then the elements.
std::expected<void, std::string> read_elements(Reader& reader, Struct& s) {
  const std::uint64_t count = TRY(read_safe_varuint(reader));
  const std::size_t start = reader.pos;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Offsets count from the first element, not from the count before it, because the payload
    // leaves the count out.
    s.element_starts.push_back(static_cast<std::uint32_t>(reader.pos - start));
    if (s.kind == StructKind::any) {
      TRY(skip_any(reader, 0));
    } else {
      const std::string_view text = TRY(read_var_string(reader));
      // Yjs writes an undefined element as this bare word, which a JSON parser would refuse.
      if (text != "undefined") TRY(check_json(text));
    }
  }
  s.payload = chars_between(reader, start);
  // Each element takes one clock. An empty list gets length 0, which decode_update refuses.
  s.length = count;
  return {};
}

std::expected<void, std::string> read_content(Reader& reader, Struct& s) {
  const std::size_t start = reader.pos;
  // Content that cannot be split covers one clock. Deleted, list and string content set their own
  // length and return early; the cases that break share the verbatim copy at the end.
  s.length = 1;
  switch (s.kind) {
    case StructKind::deleted:
      s.length = TRY(read_safe_varuint(reader));
      return {};
    case StructKind::json:
    case StructKind::any:
      return read_elements(reader, s);
    case StructKind::binary:
      TRY(read_var_bytes(reader));
      break;
    case StructKind::string: {
      const std::string_view text = TRY(read_var_string(reader));
      s.payload = std::string(text);
      s.length = utf16_length(text);
      return {};
    }
    case StructKind::embed:
      TRY(check_json(TRY(read_var_string(reader))));
      break;
    case StructKind::format:
      TRY(read_var_string(reader));
      TRY(check_json(TRY(read_var_string(reader))));
      break;
    case StructKind::type: {
      // Array, map, text, XML element (named), XML fragment, XML hook (named), XML text.
      const std::uint64_t type_ref = TRY(read_varuint(reader));
      if (type_ref > 6) return std::unexpected("unknown shared type " + std::to_string(type_ref));
      if (type_ref == 3 || type_ref == 5) TRY(read_var_string(reader));
      break;
    }
    case StructKind::doc:
      TRY(read_var_string(reader));
      TRY(skip_any(reader, 0));
      break;
    // The five-bit field can also hold 11 to 31, which read_item casts without a check; they are
    // refused here.
    default:
      return std::unexpected("unknown struct kind " + std::to_string(static_cast<int>(s.kind)));
  }
  s.payload = chars_between(reader, start);
  return {};
}

std::expected<Struct, std::string> read_item(Reader& reader, std::uint8_t info) {
  Struct s;
  s.kind = static_cast<StructKind>(info & 0x1F);
  if (info & 0x80) s.origin = TRY(read_id(reader));
  if (info & 0x40) s.right_origin = TRY(read_id(reader));
  // An item with an origin takes its parent from that neighbour, so the encoding holds a parent
  // only when both origins are absent.
  if (!s.origin && !s.right_origin) {
    // The parent: a root type's name (1) or the id of the item that holds the type (anything
    // else, as Yjs reads it); written back in the canonical form.
    Bytes placement;
    const bool is_root = TRY(read_varuint(reader)) == 1;
    // The flag is rebuilt, while the bytes after it are copied as they stand: a flag of 7 is read
    // as "not a root" and kept as 0.
    write_varuint(placement, is_root ? 1 : 0);
    const std::size_t start = reader.pos;
    if (is_root) {
      TRY(read_var_string(reader));
    } else {
      TRY(read_id(reader));
    }
    if (info & 0x20) {
      TRY(read_var_string(reader));
      s.has_parent_sub = true;
    }
    append(placement, as_chars(reader.data.subspan(start, reader.pos - start)));
    s.placement.assign(placement.begin(), placement.end());
  }
  TRY(read_content(reader, s));
  return s;
}

}  // namespace

std::expected<DecodedUpdate, std::string> decode_update(ByteView update) {
  // Element starts are kept in 32 bits, so no position in an accepted update may exceed that
  // range.
  if (update.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("update too large");
  Reader reader{update};
  DecodedUpdate decoded;
  const std::uint64_t client_count = TRY(read_varuint(reader));
  for (std::uint64_t i = 0; i < client_count; ++i) {
    const std::uint64_t struct_count = TRY(read_varuint(reader));
    ClientStructs section{.client = TRY(read_safe_varuint(reader)), .structs = {}};
    std::uint64_t clock = TRY(read_safe_varuint(reader));
    for (std::uint64_t j = 0; j < struct_count; ++j) {
      const std::uint8_t info = TRY(read_byte(reader));
      const auto kind = static_cast<StructKind>(info & 0x1F);
      Struct s;
      if (kind == StructKind::skip || kind == StructKind::gc) {
        s.kind = kind;
        s.length = TRY(read_safe_varuint(reader));
      } else {
        s = TRY(read_item(reader, info));
      }
      // A stored struct without length would share its clock with the next one. An empty skip is
      // harmless because it is not stored.
      if (s.length == 0 && kind != StructKind::skip) return std::unexpected("empty struct");
      // The clock never exceeds max_safe_integer, so the subtraction cannot wrap, whereas checking
      // a sum would come after the fact.
      if (s.length > max_safe_integer - clock) return std::unexpected("clock out of range");
      s.clock = clock;
      clock += s.length;
      // A skip only moves the clock. From start clock 5, a struct of length 2, a skip of 3 and
      // another struct are stored as clocks 5 and 10.
      if (kind != StructKind::skip) section.structs.push_back(std::move(s));
    }
    decoded.clients.push_back(std::move(section));
  }

  const std::uint64_t delete_clients = TRY(read_varuint(reader));
  for (std::uint64_t i = 0; i < delete_clients; ++i) {
    const std::uint64_t client = TRY(read_safe_varuint(reader));
    const std::uint64_t count = TRY(read_varuint(reader));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint64_t clock = TRY(read_safe_varuint(reader));
      const std::uint64_t length = TRY(read_safe_varuint(reader));
      // Merged ranges stay within what Yjs counts exactly when every range ends there.
      if (length > max_safe_integer - clock) return std::unexpected("clock out of range");
      ranges.emplace_back(clock, length);
    }
    if (!ranges.empty()) decoded.deletes.emplace_back(client, std::move(ranges));
  }
  if (!reader.at_end()) return std::unexpected("unexpected data after the delete set");
  return decoded;
}

Struct slice_front(const Struct& s, std::uint64_t client, std::uint64_t units) {
  Struct right = s;
  right.clock += units;
  right.length -= units;
  if (s.kind == StructKind::gc || s.kind == StructKind::skip) return right;
  // The rest follows the last clock cut off: a struct at clock 10 cut by 2 starts at 12 with
  // origin clock 11. With an origin it no longer encodes a parent, so the placement goes.
  right.origin = Id{client, s.clock + units - 1};
  right.placement.clear();
  // Deleted content is described by its length alone, and the kinds not handled here decode with
  // length 1, which leaves nothing to cut.
  if (s.kind == StructKind::string) {
    right.payload = utf8_from_unit(s.payload, units);
  } else if (s.kind == StructKind::json || s.kind == StructKind::any) {
    // The byte where the first kept element begins. With starts 0, 4, 9 and units 1, the payload
    // loses 4 bytes and the starts become 0, 5.
    const std::uint32_t cut = s.element_starts[units];
    right.payload.erase(0, cut);
    right.element_starts.erase(right.element_starts.begin(),
                               right.element_starts.begin() + static_cast<std::ptrdiff_t>(units));
    for (auto& start : right.element_starts) start -= cut;
  }
  return right;
}

void write_skip(Bytes& out, std::uint64_t length) {
  out.push_back(static_cast<std::uint8_t>(StructKind::skip));
  write_varuint(out, length);
}

void write_struct(Bytes& out, const Struct& s, std::uint64_t client, std::uint64_t offset) {
  if (s.kind == StructKind::gc || s.kind == StructKind::skip) {
    out.push_back(static_cast<std::uint8_t>(s.kind));
    write_varuint(out, s.length - offset);
    return;
  }
  // The same origin rule as in slice_front, so a partial write gives the bytes of the sliced
  // struct without building it.
  const std::optional<Id> origin =
      offset > 0 ? std::optional<Id>(Id{client, s.clock + offset - 1}) : s.origin;
  // These bits must agree with the ids written next, because read_item relies on them to know what
  // follows. A string (4) with only an origin gets 0x84.
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(s.kind) | (origin ? 0x80 : 0) |
                                          (s.right_origin ? 0x40 : 0) |
                                          (s.has_parent_sub ? 0x20 : 0)));
  for (const auto& id : {origin, s.right_origin}) {
    if (!id) continue;
    write_varuint(out, id->client);
    write_varuint(out, id->clock);
  }
  if (!origin && !s.right_origin) append(out, s.placement);
  switch (s.kind) {
    case StructKind::deleted:
      write_varuint(out, s.length - offset);
      break;
    case StructKind::json:
    case StructKind::any:
      write_varuint(out, s.length - offset);
      append(out, std::string_view(s.payload).substr(offset == 0 ? 0 : s.element_starts[offset]));
      break;
    case StructKind::string:
      write_var_bytes(out, offset == 0 ? s.payload : utf8_from_unit(s.payload, offset));
      break;
    default:
      // Other decoded kinds have length 1, so their offset is 0 and the content goes out whole.
      append(out, s.payload);
  }
}

// Mirrors the order in which decode_update reads the delete set. The map sorts by std::greater, so
// the highest client id comes first.
void write_delete_set(Bytes& out, const DeleteSet& deletes) {
  write_varuint(out, deletes.size());
  for (const auto& [client, ranges] : deletes) {
    write_varuint(out, client);
    write_varuint(out, ranges.size());
    for (const auto& [clock, length] : ranges) {
      write_varuint(out, clock);
      write_varuint(out, length);
    }
  }
}

}  // namespace kestu::crdt
