#pragma once
// Two published, tiny algorithms for renderings that must look random yet come out the same
// on every run: the FNV-1a 64-bit hash and the SplitMix64 generator.

#include <cstdint>
#include <string_view>

namespace kestu::shared {

inline constexpr std::uint64_t fnv1a_offset_basis = 0xCBF29CE484222325ull;
inline constexpr std::uint64_t fnv1a_prime = 0x100000001B3ull;

// FNV-1a over the bytes, continuing from `hash` (the offset basis for a fresh hash).
constexpr std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t hash = fnv1a_offset_basis) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= fnv1a_prime;
  }
  return hash;
}

inline constexpr std::uint64_t splitmix64_increment = 0x9E3779B97F4A7C15ull;

// The state grows by the increment before each output, which is then mixed.
struct SplitMix64 {
  std::uint64_t state = 0;

  constexpr std::uint64_t next() {
    state += splitmix64_increment;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

}  // namespace kestu::shared
