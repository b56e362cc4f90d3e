// The event-stream reader on the cases that matter: line ends, data lines, skipped events,
// pieces split anywhere, and the bound on unfinished text.
#include "server/generators/sse_answer.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

struct SseCase {
  const char* name;
  std::vector<std::string> pieces;
  bool ended;  // the stream ends after the pieces
  // None has two meanings: with `ended` the reader must fail with sse_closed_text, without it the
  // reader must still be waiting.
  std::optional<std::string> answer;  // the answer's compact text, or none
};

// Feeds the pieces one by one; answers what the reader returned first.
ApiResult<std::optional<json::Value>> feed(const SseCase& c, std::uint64_t id) {
  // One stream serves all pieces of a case, so buffered text and a half-read character carry over
  // from piece to piece.
  SseStream stream;
  for (const std::string& piece : c.pieces) {
    auto found = take_sse_piece(stream, piece, id);
    // A failure or an answer ends the feeding; later pieces are not looked at.
    if (!found || *found) return found;
  }
  // An empty success stands for "still waiting", which the test tells apart from the failure of an
  // ended stream.
  if (!c.ended) return std::optional<json::Value>{};
  auto last = finish_sse_stream(stream, id);
  if (!last) return std::unexpected(last.error());
  return std::optional<json::Value>(*last);
}

TEST(SseAnswer, ReadsTheAnswerOfItsIdAndSkipsTheRest) {
  const std::string answer = R"({"id":2,"jsonrpc":"2.0","result":{"a":"é"}})";
  // Every case is read for id 2. The expected text is compared with the answer written out again,
  // so its keys must stand in the order json::write gives them.
  const SseCase cases[] = {
      {"LF events", {"data: " + answer + "\n\n"}, false, answer},
      {"CRLF events", {"data: " + answer + "\r\n\r\n"}, false, answer},
      {"CRLF split across pieces", {"data: " + answer + "\r", "\n\r", "\n"}, false, answer},
      {"lone CR is no line end", {"data: " + answer + "\r\r"}, false, std::nullopt},
      {"two data lines joined with LF", {"data: {\"id\":2,\"jsonrpc\":\"2.0\",\ndata:\"result\":{\"a\":\"é\"}}\n\n"}, false, answer},
      {"two blanks keep the second", {"data:  " + answer + "\n\n"}, false, answer},
      {"blank events, comments, names and ids are skipped",
       {"\n\n: comment\n\nevent: message\nid: 4\nretry: 10\ndata\n\ndata: " + answer + "\n\n"}, false, answer},
      {"notification and other ids first",
       {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
        "data: {\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n\ndata: " + answer + "\n\n"},
       false, answer},
      {"fractional and text ids don't count",
       {"data: {\"id\":2.0,\"result\":1}\n\ndata: {\"id\":\"2\",\"result\":1}\n\ndata: [" + answer + "]\n\n"}, true, std::nullopt},
      {"an answer without result or error doesn't count", {"data: {\"id\":2}\n\n"}, true, std::nullopt},
      {"not JSON is skipped", {"data: {\n\ndata: " + answer + "\n\n"}, false, answer},
      {"last event without its blank line counts at the end", {"data: " + answer}, true, answer},
      {"incomplete event waits", {"data: " + answer + "\n"}, false, std::nullopt},
      {"a character split across pieces", {"data: {\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"a\":\"\xC3", "\xA9\"}}\n\n"}, false, answer},
      {"an error answer is an answer", {"data: {\"error\":{\"message\":\"no\"},\"id\":2}\n\n"}, false,
       std::string(R"({"error":{"message":"no"},"id":2})")},
  };
  for (const SseCase& c : cases) {
    auto found = feed(c, 2);
    if (!c.answer && c.ended) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message, sse_closed_text) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().message;
    if (!c.answer) {
      EXPECT_FALSE(*found) << c.name;
      continue;
    }
    ASSERT_TRUE(*found) << c.name;
    EXPECT_EQ(json::write(**found), *c.answer) << c.name;
  }
}

TEST(SseAnswer, InvalidBytesBecomeReplacementCharacters) {
  SseStream stream;
  // The literals are split because a hex escape takes in every hex digit after it: "\xFFb" would
  // be one escape. 0xFF is replaced alone; 0xE2 0x82 begins a three-byte character that "c" breaks
  // off, so both bytes become one U+FFFD and "c" is kept.
  append_sse_bytes(stream, "a\xFF" "b\xE2\x82" "c");
  EXPECT_EQ(stream.buffer, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

TEST(SseAnswer, AnAnswerArrivesAsSoonAsItsEventIsComplete) {
  SseStream stream;
  // One LF ends the data line but not the event, so nothing is returned yet.
  auto first = take_sse_piece(stream, "data: {\"id\":2,\"result\":null}\n", 2);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // The blank line is completed by this piece's first byte, so the search has to reach back into
  // text already scanned. The unfinished event behind it doesn't delay the answer.
  auto second = take_sse_piece(stream, "\ndata: more that never ends", 2);
  ASSERT_TRUE(second && *second);
  // A null result still counts: the reader asks only whether "result" is there.
  EXPECT_TRUE((**second)["result"].is_null());
}

TEST(SseAnswer, UnfinishedTextIsBoundedAt96MiB) {
  SseStream stream;
  // The bound is a whole number of these pieces, 100663296 / 16384 = 6144, so the loop can fill
  // the buffer exactly. The text is ASCII without a line end: its length stays the same when
  // decoded, and no event is ever taken out.
  std::string piece(16 * 1024, 'x');
  piece.replace(0, 6, "data: ");
  std::size_t sent = 0;
  while (sent + piece.size() <= max_sse_pending_bytes) {
    auto found = take_sse_piece(stream, sent == 0 ? piece : std::string(piece.size(), 'x'), 2);
    ASSERT_TRUE(found);
    sent += piece.size();
  }
  ASSERT_EQ(sent, max_sse_pending_bytes);
  // One byte more than the bound is enough to fail.
  auto over = take_sse_piece(stream, "x", 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, sse_too_large_text);
  EXPECT_EQ(over.error().status, 502);
}

}  // namespace
}  // namespace kestu::server
