/*
 * Checks the id format against a table, random ids and tokens by their form, and key-derived ids
 * against fixed strings.
 */
#include "shared/ids.hpp"

#include <set>

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

TEST(Ids, ValidIdTable) {
  struct Case { std::string_view text; bool valid; };
  const Case cases[] = {
      {"AbCdEfGh12345678", true},
      {"zzzzzzzzzzzzzzzz", true},
      {"0000000000000000", true},
      {"AbCdEfGh1234567-", false},
      {"AbCdEfGh1234567_", false},
      {"AbCdEfGh1234567 ", false},
      {"AbCdEfGh123456\xc3\xa9", false},  // é: 16 bytes, not ASCII
      {"AbCdEfGh1234567", false},
      {"AbCdEfGh123456789", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.text), c.valid) << c.text;
}

// With 62^16 possible ids, a repeat within 200 draws points to a broken source rather than chance.
TEST(Ids, RandomIdsAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_valid_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, HexTokenIs64LowerHexDigits) {
  auto token = random_hex_token();
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 64u);
  for (char c : *token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace
}  // namespace kestu::shared

namespace kestu::shared {
namespace {

// These strings pin the algorithm: a change to the hash or alphabet would give known keys new ids.
// The empty key hashes no bytes, so its first character is the offset basis modulo 62, which is
// 17, the letter 'R'.
TEST(Ids, StableIdIsRepeatableAndValid) {
  EXPECT_EQ(stable_id("abc"), "fwfOVoTKrIJqPezg");
  EXPECT_EQ(stable_id(""), "Rg5ufGTgtyNWt6Lw");
  EXPECT_EQ(stable_id("foundry-settings"), "g3gj0vyZeFWnsP4B");
  EXPECT_TRUE(is_valid_id(stable_id("JournalEntry.x.y")));
}

}  // namespace
}  // namespace kestu::shared
