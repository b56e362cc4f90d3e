/*
 * Sends JSON-RPC messages to a generator server, one POST each, and turns what comes back into a
 * result or a failure. mcp_client_initialize makes the client and mcp_client_request numbers a
 * message; both go through mcp_client_post, which copies what the exchange needs into an Exchange
 * and awaits perform_exchange on its own thread. There on_header and on_body fill one Reading
 * while the answer arrives, and the code after the transfer judges it. The exchange thread never
 * touches the client, which must outlive the awaited call.
 */
#include "server/generators/mcp_client.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/generators/header_rules.hpp"
#include "server/generators/sse_answer.hpp"
#include "server/http/outbound.hpp"
#include "server/http/reason_phrase.hpp"
#include "shared/first_characters.hpp"

namespace kestu::server {

namespace {

constexpr std::size_t quoted_characters = 300;
constexpr std::string_view check_header_text = "{}: check the generator's header (its API key)";
constexpr std::string_view no_result_text = "an answer without a result";

// One POST as the exchange thread performs it.
struct Exchange {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", in sending order
  bool sends_secret = false;         // the server's header is among them
  GenServer server;                  // whose header value the answer's quoted words never show
  std::string body;
  long timeout_ms = 0;
  // Empty for a notification, which makes on_body stop at the first piece of a successful answer's
  // body.
  std::optional<std::uint64_t> answer_id;
};

// The session id stands beside the result, not inside it, so that a failed exchange can still hand
// one over.
struct ExchangeOutcome {
  std::optional<std::string> session_id;
  ApiResult<std::optional<json::Value>> result;
};

// Chosen once, at the first piece of the body. An answer without a body leaves it undecided, and
// perform_exchange has to deal with that after the transfer.
enum class BodyMode { undecided, error, skip, stream, json };

// What the two callbacks learn during one transfer. They hold references to it, so it has to live
// until outbound_exchange returns.
struct Reading {
  std::optional<std::uint64_t> answer_id;
  BodyMode mode = BodyMode::undecided;
  // Stays 0 until a piece of the body arrives; perform_exchange then fills it from the transfer's
  // own status.
  long status = 0;
  std::string content_type;
  std::optional<std::string> session_id;
  SseStream stream;
  std::string body;
  // Set when we stopped the transfer ourselves, with what it gave.
  std::optional<ApiResult<std::optional<json::Value>>> settled;
};

// Control characters and bytes from 0x80 up fail. A session id must pass because mcp_client_post
// writes it into a header of later requests.
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The back is also stripped of CR and LF, since a head line may still carry its line end: " abc
  // \r\n" gives "abc".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void on_header(Reading& reading, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    reading.content_type.clear();  // a new answer head (after an interim one)
    return;
  }
  std::size_t colon = line.find(':');
  // A line without a colon, such as the blank one that ends the head, holds no header.
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_blanks(line.substr(colon + 1));
  if (equal_ignoring_case(name, "content-type")) reading.content_type = value;
  if (equal_ignoring_case(name, "mcp-session-id") && is_visible_text(value)) reading.session_id = std::string(value);
}

http::BodyStep on_body(Reading& reading, std::string_view piece, long status) {
  using http::BodyStep;
  if (reading.mode == BodyMode::undecided) {
    // The head is complete when the first piece comes, so status and content type can settle the
    // mode for the whole body.
    reading.status = status;
    if (reading.status < 200 || reading.status > 299)
      reading.mode = BodyMode::error;
    else if (!reading.answer_id)
      reading.mode = BodyMode::skip;
    else if (is_visible_text(reading.content_type) && reading.content_type.starts_with("text/event-stream"))
      reading.mode = BodyMode::stream;
    else
      reading.mode = BodyMode::json;
  }
  switch (reading.mode) {
    case BodyMode::skip:
      // Settled as a success without an answer, so a server that keeps the body open can't hold up
      // a notification.
      reading.settled = std::optional<json::Value>{};
      return BodyStep::stop;
    case BodyMode::error:
      // Only the first characters are quoted: the rest is never read.
      reading.body.append(piece);
      // 300 * 4 + 4 is 1204 bytes: a UTF-8 character takes at most four, so 300 characters of the
      // body fit into the first 1200.
      if (reading.body.size() >= quoted_characters * 4 + 4) return BodyStep::stop;
      return BodyStep::taken;
    case BodyMode::stream: {
      // Three outcomes: a failure, an empty value (no complete answer yet, so read on), or the
      // answer. The first and the last end the transfer.
      auto found = take_sse_piece(reading.stream, piece, *reading.answer_id);
      if (found && !*found) return BodyStep::taken;
      reading.settled = std::move(found);  // the answer, or the failure
      return BodyStep::stop;
    }
    case BodyMode::json:
      // Tested before appending, so the body never grows past the bound; exactly the bound is
      // still taken.
      if (reading.body.size() + piece.size() > max_sse_pending_bytes) {
        reading.settled = std::unexpected(generator_failure(sse_too_large_text));
        return BodyStep::stop;
      }
      reading.body.append(piece);
      return BodyStep::taken;
    case BodyMode::undecided:
      break;
  }
  return BodyStep::stop;
}

// The status and the answer's first characters; the value is hidden before the cut, so that
// no part of it is left at the end.
std::unexpected<ApiError> status_failure(long status, std::string_view body, const GenServer& server) {
  // These two statuses point at the header itself, so the text says to check it and leaves the
  // body out.
  if (status == 401 || status == 403)
    return std::unexpected(generator_failure(fmt::format(fmt::runtime(check_header_text), status_text(status))));
  std::string quoted = hide_header_value(std::string(body), server);
  return std::unexpected(
      generator_failure(fmt::format("{} {}", status_text(status), shared::first_characters(quoted, quoted_characters))));
}

ApiResult<std::optional<json::Value>> read_json_answer(std::string_view body, std::uint64_t id) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(generator_failure("not JSON: " + value.error().text()));
  // A single value is handed on as it is, and result_of_answer judges its shape; ids are compared
  // only inside an array.
  if (!value->is_array()) return std::optional<json::Value>(std::move(*value));
  for (json::Value& element : *value) {
    if (!element.is_object()) continue;
    auto found = element.find("id");
    // Only an unsigned number counts as the id, as in the event stream reader: for id 2, neither
    // "2" nor 2.0 matches.
    if (found != element.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id)
      return std::optional<json::Value>(std::move(element));
  }
  return std::unexpected(generator_failure("no answer"));
}

ExchangeOutcome perform_exchange(const Exchange& exchange) {
  // Starts as a success without an answer, which is what a notification keeps when its 2xx answer
  // has no body.
  ExchangeOutcome outcome{std::nullopt, std::optional<json::Value>{}};
  Reading reading;
  reading.answer_id = exchange.answer_id;
  http::OutboundRequest request{
      .method = "POST",
      .url = exchange.url,
      .headers = exchange.headers,
      .body = exchange.body,
      .protocols = "http,https",
      .time_limit = std::chrono::milliseconds(exchange.timeout_ms),
      .connect_limit = mcp_connect_limit,
      .on_head_line = [&](std::string_view line) { on_header(reading, line); },
      .on_body = [&](std::string_view piece, long status) { return on_body(reading, piece, status); },
  };
  // libcurl leaves out a header given with nothing after its colon, so a large body is sent
  // without first waiting for "100 Continue".
  request.headers.push_back("Expect:");
  // The header goes over plain http only to an address on the loopback or a private network:
  // checked on the address actually connected to.
  if (exchange.sends_secret && exchange.url.starts_with("http://"))
    request.before_sending = [](std::string_view address) { return is_private_address(address); };
  auto exchanged = http::outbound_exchange(request);
  if (!exchanged) {
    outcome.result = std::unexpected(answered_with_status(std::move(exchanged).error(), 502));
    return outcome;
  }
  const http::OutboundAnswer& answer = *exchanged;
  // Set before any of the checks below, so that their failures carry the session id too.
  outcome.session_id = reading.session_id;
  if (answer.address_refused) {
    outcome.result = std::unexpected(generator_failure(header_needs_https_text));
    return outcome;
  }
  // on_body never ran when the answer had no body, so the status comes from the transfer.
  if (reading.status == 0) reading.status = answer.status;
  // A transfer failure no longer counts once a result is settled, or while an error body is being
  // read: there the status tells more. Status 0 means that no answer came at all.
  if (reading.status == 0 || (answer.failure && !reading.settled && reading.mode != BodyMode::error)) {
    if (reading.status != 0 && (reading.status < 200 || reading.status > 299)) {
      outcome.result = status_failure(reading.status, "", exchange.server);
      return outcome;
    }
    outcome.result = std::unexpected(generator_failure(answer.failure.value_or(std::string(curl_easy_strerror(CURLE_OK)))));
    return outcome;
  }
  if (reading.status < 200 || reading.status > 299) {
    outcome.result = status_failure(reading.status, reading.body, exchange.server);
    return outcome;
  }
  if (reading.settled) {
    outcome.result = std::move(*reading.settled);
    return outcome;
  }
  if (!exchange.answer_id) return outcome;
  // An event stream that ended without a byte is still undecided. It belongs here, where it fails
  // as a stream closed without answering, rather than as text that is not JSON.
  if (reading.mode == BodyMode::stream ||
      (reading.mode == BodyMode::undecided && reading.content_type.starts_with("text/event-stream") &&
       is_visible_text(reading.content_type))) {
    // The lambda gives TRY a function to return from: its failure becomes the result here, while
    // perform_exchange itself returns an ExchangeOutcome.
    outcome.result = [&]() -> ApiResult<std::optional<json::Value>> {
      return std::optional<json::Value>(TRY(finish_sse_stream(reading.stream, *exchange.answer_id)));
    }();
    return outcome;
  }
  outcome.result = read_json_answer(reading.body, *exchange.answer_id);
  return outcome;
}

}  // namespace

std::string status_text(long status) {
  if (auto phrase = http::standard_reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  return fmt::format("{} <unknown status code>", status);
}

ApiResult<json::Value> result_of_answer(const json::Value& answer, const GenServer& server) {
  if (answer.is_object()) {
    // Looked for before "result", so an answer holding both is a failure. Without a message
    // string, the text is just "an error".
    if (auto error = answer.find("error"); error != answer.end()) {
      if (error->is_object())
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          return std::unexpected(generator_failure(hide_header_value(message->get<std::string>(), server)));
      return std::unexpected(generator_failure("an error"));
    }
    if (auto result = answer.find("result"); result != answer.end()) return *result;
  }
  return std::unexpected(generator_failure(no_result_text));
}

boost::asio::awaitable<ApiResult<McpPostResult>> mcp_client_post(
    McpClient& client, const json::Value& message, std::chrono::milliseconds limit,
    std::optional<std::uint64_t> answer_id) {
  Exchange exchange;
  exchange.url = client.server.url;
  exchange.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                      "MCP-Protocol-Version: " + client.protocol_version};
  // Missing on the first POST; once a server has given an id, the later ones repeat it.
  if (client.session_id) exchange.headers.push_back("Mcp-Session-Id: " + *client.session_id);
  if (auto header = gen_header_of(client.server)) {
    // Checked before the exchange starts, so a refused header means nothing is sent.
    if (!is_sendable_header(header->name, header->value)) co_return std::unexpected(generator_failure(header_not_sendable_text));
    exchange.headers.push_back(header->name + ": " + header->value);
    exchange.sends_secret = true;
  }
  exchange.server = client.server;
  exchange.body = json::write(message);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - Clock::now());
  if (client.deadline == Clock::time_point::max()) left = limit;
  // The shorter of the two limits wins: with a limit of 30 s and 12 s to the deadline this is
  // 12000. A deadline already passed gives a negative rest, raised to 1 because libcurl takes 0 as
  // no limit.
  exchange.timeout_ms = std::max<long>(1, static_cast<long>(std::min(limit, left).count()));
  exchange.answer_id = answer_id;
  ExchangeOutcome outcome = co_await on_own_thread(perform_exchange, std::move(exchange));
  // Kept before the result is looked at, so even a failed POST can set it; an answer without one
  // leaves the old id in place.
  if (outcome.session_id) client.session_id = std::move(outcome.session_id);
  std::optional<json::Value> answer = CO_TRY(std::move(outcome.result));
  co_return McpPostResult{std::move(answer)};
}

boost::asio::awaitable<ApiResult<json::Value>> mcp_client_request(McpClient& client, std::string_view method,
                                                                  json::Value params, std::chrono::milliseconds limit) {
  // Counted up before sending, so a failed request uses up its id and a late answer can't match
  // the next one.
  std::uint64_t id = client.next_id++;
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  auto answered = co_await mcp_client_post(client, message, limit, id);
  McpPostResult posted = CO_TRY(std::move(answered));
  if (!posted.answer) co_return std::unexpected(generator_failure(no_result_text));
  co_return result_of_answer(*posted.answer, client.server);
}

boost::asio::awaitable<ApiResult<McpClient>> mcp_client_initialize(GenServer server, Clock::time_point deadline) {
  McpClient client;
  client.server = std::move(server);
  client.deadline = deadline;
  json::Value params = json::Value::object();
  params["protocolVersion"] = std::string(mcp_protocol_version);
  params["capabilities"] = json::Value::object();
  params["clientInfo"] = json::Value{{"name", std::string(mcp_client_name)}, {"version", std::string(mcp_client_version)}};
  // The limit covers this one POST, and the client's deadline can shorten it further.
  auto result = co_await mcp_client_request(client, "initialize", std::move(params), mcp_handshake_limit);
  if (!result)
    co_return std::unexpected(
        with_text_prefix(std::move(result).error(), fmt::format("couldn't connect to {}: ", client.server.name)));
  if (result->is_object())
    if (auto version = result->find("protocolVersion"); version != result->end() && version->is_string())
      client.protocol_version = version->get<std::string>();
  // Without an "id" member this is a JSON-RPC notification, so the POST below passes no answer id.
  json::Value initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto acknowledged = co_await mcp_client_post(client, initialized, mcp_handshake_limit, std::nullopt);
  CO_TRY(std::move(acknowledged));
  co_return client;
}

}  // namespace kestu::server
