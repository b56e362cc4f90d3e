/*
 * Drives the request readers and answer builders with hand-made requests and compares statuses and
 * texts word for word. json_request puts the body straight into the request, while body_waiting
 * leaves it behind a source that applies the limit, so both ways into receive_body are exercised.
 * `run` takes each coroutine to its result, which lets the tests stay plain functions. Expected
 * texts include line and column numbers, so changing a sample body means recounting them.
 */
#include "server/http/handler.hpp"

#include <gtest/gtest.h>

#include "server/http/body_text.hpp"
#include "server/http/json_body.hpp"
#include "server/http/query.hpp"
#include "testing/fixtures.hpp"

namespace {
// The target record for the typed JSON tests: one required string and one flag that starts out
// false.
struct TitleBody {
  std::string title;
  bool archived = false;
};
}  // namespace

// Specializing Record is what lets read_json<TitleBody> map member names to fields. It stands at
// global scope because a specialization cannot be declared inside the unrelated unnamed namespace.
template <>
struct kestu::json::Record<TitleBody> {
  static constexpr std::string_view name = "TitleBody";
  static constexpr auto fields =
      std::make_tuple(kestu::json::required("title", &TitleBody::title), kestu::json::field("archived", &TitleBody::archived));
};

namespace kestu::server::http {
namespace {

namespace asio = boost::asio;

using test_support::run;

// The body is held from the start, so the readers never look for a source. An empty `content_type`
// adds no header at all, which gives the missing-header case of the 415 check.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = "/x";
  if (!content_type.empty()) request.headers.add("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

TEST(ErrorResponse, WritesTheMessageAsJson) {
  Response response = error_response(api_error(403, "GM only"));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"error":"GM only"})");
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
  // Quotes and the newline have to come out escaped, while the dash, which is not ASCII, passes
  // through as it is.
  EXPECT_EQ(error_response(api_error(400, "a \"b\"\nc – d")).body, "{\"error\":\"a \\\"b\\\"\\nc – d\"}");
}

TEST(JsonBody, RefusesInPlainTextWithTheRequestLayersTexts) {
  struct Case {
    std::string body, content_type;
    int status;
    std::string text;
  };
  // Columns count characters from 1. `{"title":` is 9 long, so input ends at column 9; adding `5,`
  // moves that to 11. There the number has the wrong type already at column 10, yet the syntax
  // error wins with 400 over 422. For the duplicate, column 20 is the closing quote of the second
  // `title`.
  const Case cases[] = {
      {R"({"title":"x"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"title":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"title\":", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 9"},
      // Malformed text answers 400 even where its readable part has the wrong shape.
      {R"({"title":5,)", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
      {R"({"title":"x"} [)", "application/json", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
      {"", "application/json", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"title":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"archived":true})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 17"},
      {R"({"title":"a","title":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `title` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    Request request = json_request(c.body, c.content_type);
    auto result = run(read_json<TitleBody>(request));
    // ASSERT rather than EXPECT, because the lines below read result.error(), which needs a failed
    // result.
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().status, c.status) << c.body;
    EXPECT_EQ(result.error().body, c.text) << c.body;
    EXPECT_EQ(result.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

TEST(JsonBody, ReadsTheRecordAndIgnoresUnknownMembers) {
  // The types cover the exact match, a parameter after ';' and the +json suffix. The unknown
  // member is an array placed before `archived`, so the reader has to skip a nested value and
  // still pick up the next field.
  for (std::string type : {"application/json", "application/json; charset=utf-8", "application/merge-patch+json"}) {
    Request request = json_request(R"({"title":"Keep","other":[1,2],"archived":true})", type);
    auto result = run(read_json<TitleBody>(request));
    ASSERT_TRUE(result) << type;
    EXPECT_EQ(result->title, "Keep");
    EXPECT_TRUE(result->archived);
  }
}

// A body source that hands out `body`, honouring the limit the way the connection does.
BodySource source_of(std::string body, bool* read = nullptr) {
  // `body` is captured by value, since the source outlives this call. The coroutine reads it from
  // the closure, which receive_body keeps in a local variable across its await.
  return [body, read](std::optional<std::uint64_t> limit) -> asio::awaitable<std::expected<std::string, BodyReadError>> {
    if (read) *read = true;
    // The limit itself is allowed: 5 bytes pass under 5 and fail under 4. The first member set to
    // true is what turns the failure into 413.
    if (limit && body.size() > *limit) co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
    co_return body;
  };
}

// A request whose body still waits on the connection, to be read under `limit`.
Request body_waiting(std::string body, std::optional<std::uint64_t> limit, std::string content_type = "application/json") {
  Request request = json_request("", std::move(content_type));
  // json_request leaves an empty but present body, and receive_body returns at once when one is
  // present. Without the reset the source would never be asked.
  request.body.reset();
  request.body_limit = limit;
  request.body_source = source_of(std::move(body));
  return request;
}

TEST(ReadBody, AnswersTooLargeBodiesWith413AndReadsOnlyOnce) {
  Request request = body_waiting("12345", 4);
  auto refused = run(read_body(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");

  Request fits = body_waiting("12345", 5);
  EXPECT_EQ(run(read_body(fits)).value(), "12345");
  // The first read moved the source out of the request, so this answer can come just from
  // request.body.
  EXPECT_EQ(run(read_body(fits)).value(), "12345");  // kept for a second reader
}

// The in-place reader hands out the held body itself, not a copy, with read_body's refusals.
TEST(ReadBodyText, ReadsTheBodyInPlace) {
  Request request = body_waiting("12345", 4);
  auto refused = run(read_body_text(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 413);

  // A zip type passes here because read_body_text does not look at the content type; that check
  // belongs to read_json_text.
  Request fits = body_waiting("12345", default_body_limit, "application/zip");
  auto text = run(read_body_text(fits));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "12345");
  ASSERT_TRUE(fits.body);
  // Equal text would also hold for a copy; the equal address shows that the view is the held body
  // itself.
  EXPECT_EQ(text->data(), fits.body->data());
}

// A streamed route behind a connection that reads bodies only whole, or with the body
// already held: the body comes as one piece, then the end; the limit still holds.
TEST(ReadBodyChunk, AWholeBodyComesAsOnePiece) {
  // Reads until the end or a failure. A failure replaces the pieces gathered so far with a single
  // "failed: ..." entry, so one vector comparison covers both outcomes.
  auto pieces_of = [](Request request) {
    request.body_delivery = BodyDelivery::streamed;
    std::vector<std::string> pieces;
    for (;;) {
      auto piece = run(read_body_chunk(request));
      if (!piece) return std::vector<std::string>{"failed: " + piece.error().reason};
      if (!*piece) return pieces;
      // Copied into a string because a piece is valid just until the next call.
      pieces.emplace_back(**piece);
    }
  };
  Request held = json_request("abc");
  EXPECT_EQ(pieces_of(std::move(held)), std::vector<std::string>{"abc"});
  Request sourced;
  sourced.body_source = source_of("12345");
  EXPECT_EQ(pieces_of(std::move(sourced)), std::vector<std::string>{"12345"});
  Request over;
  over.body_limit = 4;
  over.body_source = source_of("12345");
  EXPECT_EQ(pieces_of(std::move(over)), std::vector<std::string>{"failed: length limit exceeded"});
  // Neither a body nor a source: the first call already reports the end, so no empty piece appears
  // in the list.
  Request empty;
  EXPECT_TRUE(pieces_of(std::move(empty)).empty());
}

// add lowers both spellings to "cookie", so the lookup walks two headers in arrival order, and
// "abc123" from the first hides "later" from the second.
TEST(Cookies, FindsTheNamedCookieAcrossHeaders) {
  Request request;
  request.headers.add("Cookie", "theme=dark; kestu_session=abc123");
  request.headers.add("cookie", "kestu_session=later");
  EXPECT_EQ(cookie(request, "kestu_session"), std::optional<std::string>("abc123"));
  EXPECT_EQ(cookie(request, "theme"), std::optional<std::string>("dark"));
  EXPECT_EQ(cookie(request, "missing"), std::nullopt);
  Response response;
  add_set_cookie(response, "a=1");
  add_set_cookie(response, "b=2");
  // Two fields remain because add_set_cookie appends; replacing would leave one.
  EXPECT_EQ(response.headers.get_all("set-cookie").size(), 2u);
}

TEST(Query, ReadsParametersAndRefusesWithTheQueryTexts) {
  Request request;
  // One query string serves the good and the bad cases. '+' decodes to a space and %C3%A9 to the
  // two bytes of "é"; `twice` appears two times on purpose, and `bad` and `num` hold values their
  // typed readers must refuse.
  request.query = "as=Ann+B%C3%A9&embedded=true&offset=12&twice=1&twice=2&bad=maybe&num=x1";
  EXPECT_EQ(query_text(request, "as").value(), "Ann Bé");
  EXPECT_EQ(query_optional_bool(request, "embedded").value(), std::optional<bool>(true));
  EXPECT_EQ(query_optional_u64(request, "offset").value(), std::optional<std::uint64_t>(12));
  EXPECT_EQ(query_optional_text(request, "absent").value(), std::nullopt);
  struct Case {
    std::expected<int, Response> result;
    std::string text;
  };
  // The query readers return different value types, so this reduces each to int with 0 for success
  // and keeps just the refusal, letting the results share one table.
  auto status_of = [](auto result) -> std::expected<int, Response> {
    if (result) return 0;
    return std::unexpected(result.error());
  };
  const Case cases[] = {
      {status_of(query_text(request, "missing")), "Failed to deserialize query string: missing field `missing`"},
      {status_of(query_text(request, "twice")), "Failed to deserialize query string: duplicate field `twice`"},
      {status_of(query_optional_bool(request, "bad")),
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {status_of(query_optional_u64(request, "num")), "Failed to deserialize query string: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().status, 400);
    EXPECT_EQ(c.result.error().body, c.text);
  }
}

}  // namespace
}  // namespace kestu::server::http
