/*
 * Checks the decoder and encoder against each other and against fixed texts: known pairs, every
 * byte value, malformed input and sizes around the limit. Refusals are compared word for word, so
 * a reworded message or a changed order of checks in the decoder shows up here.
 */
#include "shared/base64.hpp"

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, DecodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"Zg==", "f"},         {"Zm8=", "fo"},     {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"QQ==", "A"},
  };
  for (const auto& [text, plain] : vectors) {
    auto decoded = decode_base64_limited(text, 1024);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain)) << text;
    EXPECT_EQ(encode_base64(bytes_of(plain)), text);
  }
}

TEST(Base64, EncodesAndDecodesEveryByteValue) {
  std::vector<std::uint8_t> all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  // 97 leaves remainder 1 when divided by 3, so the lengths 0, 97, 194 and on to 679 pass through
  // all three shapes of the final group. Passing n as the limit also shows that exactly the limit
  // is accepted.
  for (std::size_t n = 0; n <= all.size(); n += 97) {
    std::span<const std::uint8_t> part(all.data(), n);
    auto decoded = decode_base64_limited(encode_base64(part), n);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), part.begin(), part.end()));
  }
}

TEST(Base64, RefusesMalformedTextWithTheFirstFault) {
  // "QUJDR===" has wrong padding too, but its 5 symbols are refused first. In "QR==" the R stands
  // for 17, whose low four bits are 0001 rather than zero; the 82 in the message is its character
  // code.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"QQ", "bad base64: Invalid padding"},
      {"QQ=", "bad base64: Invalid padding"},
      {"QUJD=", "bad base64: Invalid padding"},
      {"====", "bad base64: Invalid padding"},
      {"Q", "bad base64: Invalid input length: 1"},
      {"QUJDR===", "bad base64: Invalid input length: 5"},
      {"QR==", "bad base64: Invalid last symbol 82, offset 1."},
      {"QUJ=", "bad base64: Invalid last symbol 74, offset 2."},
      {"QUJD QQ==", "bad base64: Invalid symbol 32, offset 4."},
      {"QUJD\nQQ==", "bad base64: Invalid symbol 10, offset 4."},
      {"-_-_", "bad base64: Invalid symbol 45, offset 0."},
      {"ab_d", "bad base64: Invalid symbol 95, offset 2."},
      {"QQ=A", "bad base64: Invalid symbol 61, offset 2."},
      {"Q\xc3\xa9=", "bad base64: Invalid symbol 195, offset 1."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = decode_base64_limited(text, 1024);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(Base64, AppliesTheLimitExactly) {
  const std::vector<std::uint8_t> at_limit(16384, 0xAB), over_limit(16385, 0xAB);
  const std::string at_text = encode_base64(at_limit), over_text = encode_base64(over_limit);
  // 16384 and 16385 bytes leave one and two bytes after 5461 full groups, so both take 5462 groups
  // of four characters. Only the count of decoded bytes can tell them apart.
  ASSERT_EQ(at_text.size(), 21848u);
  ASSERT_EQ(over_text.size(), 21848u);
  EXPECT_EQ(decode_base64_limited(at_text, 16384).value(), at_limit);
  EXPECT_EQ(decode_base64_limited(over_text, 16384).error(), "too large (the limit is 16 KB)");
  // One character more is refused from the length alone, whatever the text holds.
  EXPECT_EQ(decode_base64_limited(std::string(21849, '!'), 16384).error(),
            "too large (the limit is 16 KB)");
  EXPECT_EQ(decode_base64_limited("QUJD", 2097152 - 1).value(), bytes_of("ABC"));
  // The bound is 2097152 / 3 * 4 + 4 = 2796204 characters. This text would also fail the symbol
  // count, so the message shows that size is judged first.
  EXPECT_EQ(decode_base64_limited(std::string(2796209, 'A'), 2097152).error(),
            "too large (the limit is 2048 KB)");
  EXPECT_EQ(decode_base64_limited(std::string(89478489, 'A'), 67108864).error(),
            "too large (the limit is 65536 KB)");
  EXPECT_EQ(decode_base64_limited("", 0).value(), std::vector<std::uint8_t>{});
  // Four characters pass the length bound even with a limit of 0, so it is the one decoded byte
  // that causes this refusal.
  EXPECT_EQ(decode_base64_limited("QQ==", 0).error(), "too large (the limit is 0 KB)");
}

}  // namespace
}  // namespace kestu::shared
