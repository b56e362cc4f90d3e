/*
 * Checks parsing, recording and removal of awareness entries against updates assembled value by
 * value. awareness_of builds whole updates, TestBytes the broken ones, and parsed entries are fed
 * on into the clock map.
 */
#include "crdt/awareness.hpp"

#include <gtest/gtest.h>

#include "crdt/test_bytes.hpp"

namespace kestu::crdt {
namespace {

// Clocks are 64 bits wide here so that a test can write one past the 32-bit limit.
Bytes awareness_of(const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string_view>>& entries) {
  TestBytes bytes;
  bytes.uint(entries.size());
  for (const auto& [client, clock, state] : entries) bytes.uint(client).uint(clock).text(state);
  return bytes.bytes;
}

TEST(Awareness, ParsesEntries) {
  // Kept in a variable because the parsed states point into these bytes.
  const Bytes update = awareness_of({{7, 3, R"({"user":{"name":"Ada"}})"}, {9, 0, "null"}});
  auto entries = parse_awareness_update(update);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].client, 7u);
  EXPECT_EQ((*entries)[0].clock, 3u);
  EXPECT_EQ((*entries)[0].state, R"({"user":{"name":"Ada"}})");
  EXPECT_FALSE((*entries)[0].removes());
  EXPECT_TRUE((*entries)[1].removes());
  EXPECT_TRUE(parse_awareness_update(Bytes{0}).value().empty());
}

TEST(Awareness, RefusesMalformedUpdates) {
  // One entry more than the limit of 64; dropping one further down shows that 64 pass, even though
  // they repeat one client.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string_view>> many(65, {1, 1, "{}"});
  const Bytes cases[] = {
      {},
      awareness_of(many),
      awareness_of({{1, std::uint64_t{1} << 32, "{}"}}),
      TestBytes{}.uint(1).uint(1).uint(1).uint(10).byte('{').bytes,
      TestBytes{}.uint(1).uint(1).uint(1).text("\xFF").bytes,
      TestBytes{}.raw(awareness_of({{1, 1, "{}"}})).byte(0).bytes,
      Bytes(11, 0x80),
  };
  for (const auto& update : cases)
    EXPECT_EQ(parse_awareness_update(update).error(), "bad awareness update");
  many.pop_back();
  EXPECT_EQ(parse_awareness_update(awareness_of(many)).value().size(), 64u);
  EXPECT_TRUE(parse_awareness_update(awareness_of({{1, 0xFFFFFFFF, "{}"}})));
}

TEST(Awareness, RecordsEightClientsAndAnnouncesTheirRemoval) {
  AwarenessClocks clocks;
  // Clients 1 to 9 arrive with clocks 11 to 19; the ninth finds the map full.
  for (std::uint64_t client = 1; client <= 9; ++client)
    record_awareness(clocks, parse_awareness_update(awareness_of({{client, 10 + client, "{}"}})).value());
  EXPECT_EQ(clocks.size(), 8u);
  EXPECT_FALSE(clocks.contains(9));
  // A known client's clock is overwritten as announced, even backwards; "null" forgets it.
  record_awareness(clocks, parse_awareness_update(awareness_of({{2, 1, "{}"}, {3, 50, "null"}})).value());
  EXPECT_EQ(clocks.at(2), 1u);
  EXPECT_FALSE(clocks.contains(3));
  // Forgetting client 3 left seven, so 9 takes the eighth place and 3, coming second, is turned
  // away.
  record_awareness(clocks, parse_awareness_update(awareness_of({{9, 5, "{}"}, {3, 0xFFFFFFFF, "{}"}})).value());
  EXPECT_EQ(clocks.size(), 8u);
  EXPECT_FALSE(clocks.contains(3));

  // The largest 32-bit clock must grow to 2^32 rather than wrap to 0.
  const AwarenessClocks two{{4, 7}, {300, 0xFFFFFFFF}};
  EXPECT_EQ(encode_awareness_removal(two),
            awareness_of({{4, 8, "null"}, {300, std::uint64_t{1} << 32, "null"}}));
  EXPECT_EQ(encode_awareness_removal({}), Bytes{0});
}

}  // namespace
}  // namespace kestu::crdt
