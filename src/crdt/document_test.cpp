/*
 * Drives the document through hand-built updates and compares encoded bytes rather than the stored
 * structs. emoji_text and emoji_text_from supply a text and its tails, document_of applies updates
 * in order, and the tests then look at the whole update, a diff or the state vector. Exact bytes
 * pin down the order of sections and how ranges are cut or joined.
 */
#include "crdt/document.hpp"

#include <gtest/gtest.h>

#include "crdt/test_bytes.hpp"

namespace kestu::crdt {
namespace {

constexpr std::uint8_t string_item = 4;
// Marks an item that names the clock to its left. Such an item does not write its parent, so the
// bytes that follow differ from those of a plain string_item.
constexpr std::uint8_t with_origin = 0x80;

// Client 5 writes "a😀b" (four UTF-16 units, clocks 0 to 3) into the root text "t".
Bytes emoji_text() {
  // In order: one client section, one struct, client 5, clock 0, the kind, a parent given by root
  // name, the text, and no deletions. The literal is split before b, which would otherwise be read
  // as part of the hex escape.
  return TestBytes{}.uint(1).uint(1).uint(5).uint(0).byte(string_item).uint(1).text("t")
      .text("a\xF0\x9F\x98\x80" "b").uint(0).bytes;
}

// What a peer lacks of that text from `clock` on: one item that continues the previous clock.
Bytes emoji_text_from(std::uint64_t clock, std::string_view rest) {
  // `clock` must be at least 1, since clock - 1 is written as the left neighbour.
  return TestBytes{}.uint(1).uint(1).uint(5).uint(clock).byte(string_item | with_origin).uint(5)
      .uint(clock - 1).text(rest).uint(0).bytes;
}

Document document_of(std::initializer_list<Bytes> updates) {
  Document doc;
  for (const auto& update : updates) EXPECT_TRUE(apply_update(doc, update).has_value());
  return doc;
}

TEST(CrdtDocument, EmptyDocument) {
  const Document doc;
  // One zero is the count of client sections, the other the count of clients in the delete set.
  EXPECT_EQ(encode_state_as_update(doc), (Bytes{0, 0}));
  EXPECT_EQ(encode_state_vector(doc), (Bytes{0}));
}

TEST(CrdtDocument, WritesBackWhatItReadAndCountsUtf16Units) {
  const Document doc = document_of({emoji_text()});
  EXPECT_EQ(encode_state_as_update(doc), emoji_text());
  EXPECT_EQ(state_vector(doc), (StateVector{{5, 4}}));
}

TEST(CrdtDocument, DiffStartsInsideAnItemAndInsideASurrogatePair) {
  const Document doc = document_of({emoji_text()});
  struct Case { std::uint64_t known; Bytes expected; };
  // The emoji takes clocks 1 and 2, so a peer that knows 2 clocks cuts it in half. At 4 the peer
  // has everything, and a claim of 9 is treated the same.
  const Case cases[] = {
      {1, emoji_text_from(1, "\xF0\x9F\x98\x80" "b")},
      {2, emoji_text_from(2, "\xEF\xBF\xBD" "b")},  // the lone low surrogate becomes U+FFFD
      {3, emoji_text_from(3, "b")},
      {4, Bytes{0, 0}},
      {9, Bytes{0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_diff(doc, StateVector{{5, c.known}}), c.expected) << c.known;
  // A clock for another client does not help: client 5 counts as unknown and is sent from 0.
  EXPECT_EQ(encode_diff(doc, StateVector{{6, 1}}), emoji_text());
}

TEST(CrdtDocument, OverlappingUpdatesKeepEachClockOnce) {
  // Whichever order they come in, the struct that starts earlier keeps the shared range.
  EXPECT_EQ(encode_state_as_update(document_of({emoji_text_from(2, "\xEF\xBF\xBD" "b"), emoji_text()})),
            emoji_text());
  EXPECT_EQ(encode_state_as_update(document_of({emoji_text(), emoji_text_from(1, "\xF0\x9F\x98\x80" "b")})),
            emoji_text());
  // A later part received alone is kept after a gap: it does not count in the state vector,
  // and the whole document leaves the gap out with a skip.
  const Document later = document_of({emoji_text_from(3, "b")});
  EXPECT_EQ(state_vector(later), StateVector{});
  // No skip comes before the first struct; the section's start clock tells where it begins.
  EXPECT_EQ(encode_state_as_update(later), emoji_text_from(3, "b"));
  const Bytes first_unit = TestBytes{}.uint(1).uint(1).uint(5).uint(0).byte(string_item).uint(1)
      .text("t").text("a").uint(0).bytes;
  const Document gapped = document_of({first_unit, emoji_text_from(3, "b")});
  EXPECT_EQ(state_vector(gapped), (StateVector{{5, 1}}));
  // The count is 3: the text "a", a skip of 3 - 1 = 2 clocks, and the text "b".
  EXPECT_EQ(encode_state_as_update(gapped),
            TestBytes{}.uint(1).uint(3).uint(5).uint(0).byte(string_item).uint(1).text("t").text("a")
                .byte(10).uint(2).byte(string_item | with_origin).uint(5).uint(2).text("b").uint(0).bytes);
}

TEST(CrdtDocument, SectionsOfOneClientInAnyOrder) {
  // Two sections of client 5 in one update, the later clocks first, and a repeated section.
  const Bytes update = TestBytes{}.uint(3)
      .uint(1).uint(5).uint(3).byte(string_item | with_origin).uint(5).uint(2).text("b")
      .uint(1).uint(5).uint(0).byte(string_item).uint(1).text("t").text("a\xF0\x9F\x98\x80")
      .uint(1).uint(5).uint(3).byte(string_item | with_origin).uint(5).uint(2).text("b")
      .uint(0).bytes;
  const Document doc = document_of({update});
  EXPECT_EQ(state_vector(doc), (StateVector{{5, 4}}));
  // The second copy of "b" ends at 4, which is already covered, and is dropped. The two texts stay
  // separate structs, since joining is for garbage-collected ranges.
  EXPECT_EQ(encode_state_as_update(doc),
            TestBytes{}.uint(1).uint(2).uint(5).uint(0).byte(string_item).uint(1).text("t").text("a\xF0\x9F\x98\x80")
                .byte(string_item | with_origin).uint(5).uint(2).text("b").uint(0).bytes);
}

TEST(CrdtDocument, GarbageCollectedRangesJoinAndDeleteSetsMerge) {
  auto gc = [](std::uint64_t clock, std::uint64_t length) {
    return TestBytes{}.uint(1).uint(1).uint(9).uint(clock).byte(0).uint(length).uint(0).bytes;
  };
  auto deletes = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    TestBytes bytes;
    bytes.uint(0).uint(1).uint(9).uint(ranges.size());
    for (auto [clock, length] : ranges) bytes.uint(clock).uint(length);
    return bytes.bytes;
  };
  // Deletions 5+1 and 0+2 (start + length) stay apart until 2+3 bridges them into 0+6. The empty
  // range at 7 touches nothing and is kept as an entry of its own.
  const Document doc = document_of({gc(0, 2), gc(2, 3), deletes({{5, 1}, {0, 2}}), deletes({{2, 3}, {9, 1}}),
                                    deletes({{7, 0}})});
  EXPECT_EQ(encode_state_as_update(doc),
            TestBytes{}.uint(1).uint(1).uint(9).uint(0).byte(0).uint(5)
                .uint(1).uint(9).uint(3).uint(0).uint(6).uint(7).uint(0).uint(9).uint(1).bytes);
}

TEST(CrdtDocument, RefusesMalformedUpdatesAndChangesNothing) {
  auto item = [](std::uint8_t info, const Bytes& content) {
    return TestBytes{}.uint(1).uint(1).uint(5).uint(0).byte(info).uint(1).text("t").raw(content).uint(0).bytes;
  };
  const Bytes whole = emoji_text();
  struct Case { const char* name; Bytes update; std::string error; };
  // The row with huge counts claims 2^40 sections yet expects the end of data, which holds only if
  // the count alone does not drive an allocation.
  const Case cases[] = {
      {"empty", {}, "unexpected end of data"},
      {"cut short", Bytes(whole.begin(), whole.end() - 2), "unexpected end of data"},
      {"trailing byte", TestBytes{}.raw(emoji_text()).byte(0).bytes, "unexpected data after the delete set"},
      {"struct kind 11", item(11, {}), "unknown struct kind 11"},
      {"shared type 7", item(7, TestBytes{}.uint(7).bytes), "unknown shared type 7"},
      {"text not UTF-8", item(4, TestBytes{}.text("\xC3(").bytes), "text is not UTF-8"},
      {"surrogate in UTF-8", item(4, TestBytes{}.text("\xED\xA0\x80").bytes), "text is not UTF-8"},
      {"embed not JSON", item(5, TestBytes{}.text("{nope").bytes), "content is not JSON"},
      {"value type 115", item(8, TestBytes{}.uint(1).byte(115).bytes), "unknown value type 115"},
      {"empty string", item(4, TestBytes{}.text("").bytes), "empty struct"},
      {"empty deleted run", item(1, TestBytes{}.uint(0).bytes), "empty struct"},
      {"integer of 11 bytes", TestBytes{}.raw(Bytes(10, 0xFF)).byte(1).bytes, "malformed integer"},
      {"clock past 2^53", TestBytes{}.uint(1).uint(1).uint(5).uint(max_safe_integer).byte(0).uint(1).uint(0).bytes,
       "clock out of range"},
      {"deleted range past 2^53", TestBytes{}.uint(0).uint(1).uint(5).uint(1).uint(max_safe_integer).uint(1).bytes,
       "clock out of range"},
      {"client past 2^53", TestBytes{}.uint(1).uint(1).uint(max_safe_integer + 1).bytes, "integer out of range"},
      {"huge counts, no data", TestBytes{}.uint(std::uint64_t{1} << 40).uint(std::uint64_t{1} << 40).uint(1).uint(0).bytes,
       "unexpected end of data"},
  };
  // A fresh document for each case lets the last check show that the refused update left nothing
  // behind.
  for (const auto& c : cases) {
    Document doc = document_of({emoji_text()});
    auto applied = apply_update(doc, c.update);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.error) << c.name;
    EXPECT_EQ(encode_state_as_update(doc), emoji_text()) << c.name;
  }
}

TEST(CrdtDocument, NestedValuesHaveADepthLimit) {
  auto nested = [](int depth) {
    TestBytes content;
    content.uint(1);
    // Each round opens one more value with a single element, and the byte after the loop is the
    // innermost value.
    for (int i = 0; i < depth; ++i) content.byte(117).uint(1);
    content.byte(126);
    return TestBytes{}.uint(1).uint(1).uint(5).uint(0).byte(8).uint(1).text("m").raw(content.bytes)
        .uint(0).bytes;
  };
  Document doc;
  EXPECT_TRUE(apply_update(doc, nested(512)));
  // The refusal must come as an error; unbounded recursion this deep could exhaust the stack
  // instead.
  EXPECT_EQ(apply_update(doc, nested(100000)).error(), "values nested too deeply");
}

TEST(CrdtStateVector, DecodesStrictly) {
  EXPECT_EQ(decode_state_vector(Bytes{0}).value(), StateVector{});
  // Client 300 stands before 5 because the map iterates from the highest id down; the round trip
  // below depends on this order.
  const Bytes two = TestBytes{}.uint(2).uint(300).uint(7).uint(5).uint(1).bytes;
  EXPECT_EQ(decode_state_vector(two).value(), (StateVector{{300, 7}, {5, 1}}));
  EXPECT_EQ(encode_state_vector(decode_state_vector(two).value()), two);
  EXPECT_EQ(decode_state_vector(Bytes{}).error(), "unexpected end of data");
  // One entry is promised and client 5 is read, but its clock is missing.
  EXPECT_EQ(decode_state_vector(Bytes{1, 5}).error(), "unexpected end of data");
  EXPECT_EQ(decode_state_vector(Bytes{0, 0}).error(), "unexpected data after the state vector");
}

}  // namespace
}  // namespace kestu::crdt
