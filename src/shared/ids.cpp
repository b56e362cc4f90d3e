/*
 * Makes ids and tokens in two ways: from random bytes, where a failed draw is returned to the
 * caller, or by hashing a key, which cannot fail.
 */
#include "shared/ids.hpp"

#include <array>

#include "platform/random.hpp"
#include "shared/hash.hpp"
#include "platform/try.hpp"

namespace kestu::shared {

// A byte of 200 gives 200 % 62 = 14, the letter 'O'.
std::expected<std::string, std::string> random_id() {
  std::array<std::byte, id_length> bytes;
  TRY(platform::random_bytes(bytes));
  std::string id(id_length, '\0');
  for (std::size_t i = 0; i < id_length; ++i)
    id[i] = id_alphabet[std::to_integer<unsigned>(bytes[i]) % id_alphabet.size()];
  return id;
}

bool is_valid_id(std::string_view text) {
  // The size counts bytes, not characters.
  if (text.size() != id_length) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string stable_id(std::string_view key) {
  std::string id(id_length, '\0');
  for (std::size_t p = 0; p < id_length; ++p) {
    // FNV-1a over the key, each position starting from its own value.
    constexpr std::uint64_t position_step = 0x9E3779B97F4A7C15ull;
    // Without a separate start for each position all 16 characters would be equal. The product
    // wraps modulo 2^64, and position 0 starts from the plain offset basis.
    std::uint64_t start = (static_cast<std::uint64_t>(p) * position_step) ^ fnv1a_offset_basis;
    id[p] = id_alphabet[fnv1a_64(key, start) % id_alphabet.size()];
  }
  return id;
}

std::expected<std::string, std::string> random_hex_token() {
  std::array<std::byte, 32> bytes;
  TRY(platform::random_bytes(bytes));
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (std::byte b : bytes) {
    unsigned v = std::to_integer<unsigned>(b);
    // High half first: 0xA7 becomes "a7".
    token += digits[v >> 4];
    token += digits[v & 15];
  }
  return token;
}

}  // namespace kestu::shared
