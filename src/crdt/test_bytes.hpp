#pragma once
// Spells out Yjs byte strings in tests: varuints, single bytes and length-prefixed texts.

#include <cstdint>
#include <string_view>

#include "crdt/lib0.hpp"

namespace kestu::crdt {

struct TestBytes {
  Bytes bytes;

  TestBytes& uint(std::uint64_t value) {
    write_varuint(bytes, value);
    return *this;
  }
  TestBytes& byte(std::uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  TestBytes& text(std::string_view value) {
    write_var_bytes(bytes, value);
    return *this;
  }
  TestBytes& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

}  // namespace kestu::crdt
