#pragma once
// The production dice generator: a ChaCha20 keystream read as 32-bit words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "dice/rolling.hpp"

namespace kestu::dice {

// One ChaCha20 block (20 rounds) of the input state: constants, key, then words 12 to 15.
std::array<std::uint32_t, 16> chacha20_block(const std::array<std::uint32_t, 16>& input);

// The keystream of a 32-byte key with a zero nonce and a 64-bit block counter starting at 0,
// handed out word by word in keystream order.
struct ChaCha20Rng final : DiceRng {
  explicit ChaCha20Rng(std::span<const std::byte, 32> key);
  std::uint32_t next_u32() override;

 private:
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t next_word_ = 16;
};

// A generator keyed with 32 bytes from the operating system's random source, as each
// launched world gets one.
std::expected<ChaCha20Rng, std::string> seeded_dice_rng();

}  // namespace kestu::dice
