/*
 * Checks the block function against a published vector, then the generator's key loading, word
 * order and counter against OpenSSL's separate ChaCha20, and last that two seeded generators
 * differ. The helper joins OpenSSL's bytes into little-endian words, so both streams can be
 * compared directly.
 */
#include "dice/chacha_rng.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace kestu::dice {
namespace {

// The block function test vector of RFC 8439, section 2.3.2.
TEST(ChaCha20Block, MatchesTheRfcTestVector) {
  // Here word 12 is a 32-bit counter of 1 and the nonce fills three words, unlike the generator's
  // 64-bit counter. The block function treats all sixteen words alike, so the vector still
  // applies.
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  std::array<std::uint32_t, 16> expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                         0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                         0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha20_block(input), expected);
}

// OpenSSL's ChaCha20 with a zero counter and nonce encrypting zeros is the same keystream.
std::vector<std::uint32_t> openssl_keystream_words(const std::array<std::byte, 32>& key, std::size_t words) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL's 16-byte IV holds the counter first and the nonce after it, matching state words 12
  // to 15.
  std::array<unsigned char, 16> iv{};
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_chacha20(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv.data()),
            1);
  std::vector<unsigned char> zeros(words * 4), stream(words * 4);
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(context.get(), stream.data(), &written, zeros.data(), static_cast<int>(zeros.size())), 1);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < words; ++i) {
    out.push_back(std::uint32_t(stream[4 * i]) | std::uint32_t(stream[4 * i + 1]) << 8 |
                  std::uint32_t(stream[4 * i + 2]) << 16 | std::uint32_t(stream[4 * i + 3]) << 24);
  }
  return out;
}

TEST(ChaCha20Rng, HandsOutTheKeystreamWordByWord) {
  std::array<std::byte, 32> key;
  // The bytes run 3, 10, 17 up to 220 without repeating, so mixing up two key bytes would change
  // the stream.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 3);
  ChaCha20Rng rng(key);
  std::vector<std::uint32_t> words;
  // The 40 words come as 16, 16 and 8, from counter values 0, 1 and 2.
  for (int i = 0; i < 40; ++i) words.push_back(rng.next_u32());  // crosses two block boundaries
  EXPECT_EQ(words, openssl_keystream_words(key, 40));

  // The all-zero key's first keystream word (RFC 8439, appendix A.1): bytes 76 b8 e0 ad.
  std::array<std::byte, 32> zero_key{};
  ChaCha20Rng zero(zero_key);
  // A fixed value, so this check holds without OpenSSL. The first byte, 76, is the lowest of the
  // word.
  EXPECT_EQ(zero.next_u32(), 0xade0b876u);
}

TEST(ChaCha20Rng, SeededGeneratorsDiffer) {
  auto first = seeded_dice_rng();
  auto second = seeded_dice_rng();
  // ASSERT ends the test on failure, before the loop below would dereference an expected that
  // holds no value.
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  std::vector<std::uint32_t> a, b;
  for (int i = 0; i < 8; ++i) {
    a.push_back(first->next_u32());
    b.push_back(second->next_u32());
  }
  // Eight words are 256 bits, so a match by chance between independent keys is practically
  // impossible.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestu::dice
