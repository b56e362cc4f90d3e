/*
 * Produces random 32-bit words by running the ChaCha20 block function over a 16-word state. The
 * constructor sets the constants and the key, next_u32 hands out one buffered block and computes
 * another when it is used up, and seeded_dice_rng supplies a fresh key. Equal keys give equal
 * sequences.
 */
#include "dice/chacha_rng.hpp"

#include <bit>

#include "platform/random.hpp"
#include "platform/try.hpp"

namespace kestu::dice {

namespace {

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(std::span<const std::byte, 32> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::array<std::uint32_t, 16> chacha20_block(const std::array<std::uint32_t, 16>& input) {
  std::array<std::uint32_t, 16> x = input;
  // Each pass is two rounds: four calls mix the columns of the 4 by 4 state, the next four its
  // diagonals.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // The rounds alone can be run backwards; adding the input is what keeps a block from revealing
  // the key.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha20Rng::ChaCha20Rng(std::span<const std::byte, 32> key) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le32(key, 4 * i);
  // Words 12 and 13 are the block counter, 14 and 15 the nonce (zero).
}

std::uint32_t ChaCha20Rng::next_u32() {
  // The index starts at 16, so the first call fills block_ before reading it.
  if (next_word_ == 16) {
    block_ = chacha20_block(state_);
    // The counter steps after the block is made, so block 0 is used; a wrap of the low word
    // carries into the high one.
    if (++state_[12] == 0) ++state_[13];
    next_word_ = 0;
  }
  return block_[next_word_++];
}

std::expected<ChaCha20Rng, std::string> seeded_dice_rng() {
  std::array<std::byte, 32> key;
  TRY(platform::random_bytes(key));
  return ChaCha20Rng(key);
}

}  // namespace kestu::dice
