// Yjs updates, state vectors and awareness updates on arbitrary input. An update the store
// accepts must come out as one it accepts again, with the same state vector, and a diff
// against any state vector must be readable too.

#include <cstddef>
#include <cstdint>

#include "crdt/awareness.hpp"
#include "crdt/document.hpp"

namespace crdt = kestu::crdt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crdt::ByteView input(data, size);
  (void)crdt::parse_awareness_update(input);
  auto known = crdt::decode_state_vector(input);

  crdt::Document doc;
  if (!crdt::apply_update(doc, input)) return 0;
  const crdt::Bytes whole = crdt::encode_state_as_update(doc);
  crdt::Document again;
  if (!crdt::apply_update(again, whole)) __builtin_trap();
  if (crdt::state_vector(again) != crdt::state_vector(doc)) __builtin_trap();
  if (crdt::encode_state_as_update(again).size() > whole.size()) __builtin_trap();

  // Every state vector the document itself could report, and one read from the input.
  for (const auto& [client, clock] : crdt::state_vector(doc)) {
    crdt::Document peer;
    if (!crdt::apply_update(peer, crdt::encode_diff(doc, {{client, clock / 2}}))) __builtin_trap();
  }
  if (known) {
    crdt::Document peer;
    if (!crdt::apply_update(peer, crdt::encode_diff(doc, *known))) __builtin_trap();
  }
  return 0;
}
