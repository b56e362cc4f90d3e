/*
 * Reads incoming requests and builds the answers to them. Header, capture and cookie lookups work
 * on the request record, while the body moves through one of two paths. Whole reads go through
 * receive_body, which fills request.body once, and the text and JSON readers build on that held
 * copy; streamed reads go through read_body_chunk, which keeps its progress in
 * request.body_chunk_source. Both paths take the connection's reader out of the request, so a
 * request should be read by one path or the other. Failures become plain-text responses here, and
 * an ApiError becomes JSON through error_response.
 */
#include "server/http/handler.hpp"
#include "server/http/client_address.hpp"

#include "json/json.hpp"
#include "platform/open_inside.hpp"
#include "server/http/body_text.hpp"
#include "server/http/header_text.hpp"
#include "server/http/listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kestu::server::http {

namespace {

// Folds just A to Z, independent of the locale, so "Content-Type" equals "content-type" while
// bytes outside ASCII must match exactly. Names of different length compare unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The first and third texts are prefixes that get ": " and a reason appended; the second is sent
// as it stands. Tests compare them literally, so a change of wording shows in the answers.
constexpr std::string_view body_buffer_refusal = "Failed to buffer the request body";
constexpr std::string_view json_content_type_refusal = "Expected request with `Content-Type: application/json`";
constexpr std::string_view json_syntax_refusal = "Failed to parse the request body as JSON";

}  // namespace

// The request is marked signed in before the charge is tried, so the marks stay even when this
// returns false, and the caller has to turn the request away itself. Without a charge function, as
// in a request built by hand, the sign-in succeeds.
bool sign_in(Request& request, const std::string& user_id) {
  request.signed_in = true;
  request.signed_in_user = user_id;
  return !request.charge_to_user || request.charge_to_user(user_id);
}

ApiError signed_in_over_share() { return api_error(503, address_over_share_text); }

// The view points into `fields`, so it must not be kept past a change to the headers.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields)
    if (same_name(key, name)) out.emplace_back(value);
  return out;
}

// Removing first leaves exactly one field of this name, and it moves to the end of the list.
// `name` must not be a view into these same headers, because the removal would destroy its text
// before lower_ascii reads it.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields.emplace_back(lower_ascii(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields.emplace_back(lower_ascii(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return same_name(field.first, name); });
}

// Building a refusal from an ApiError goes through error_response and so through its logging; the
// ready response below is taken over unchanged.
Refusal::Refusal(ApiError error) : response(error_response(error)) {}
Refusal::Refusal(Response ready) : response(std::move(ready)) {}

// Unlike header names, capture names compare exactly, case included. An empty result can mean
// either a missing capture or one whose value is empty.
std::string_view capture(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.captures)
    if (key == name) return value;
  return {};
}

// Text that does not parse as an address, the empty text of an unknown peer included, gives the
// default key, so such requests share one key.
ClientAddressKey client_address(const Request& request) {
  boost::system::error_code unreadable;
  auto address = boost::asio::ip::make_address(request.remote_address, unreadable);
  if (unreadable) return {};
  return client_address_key(address);
}

// Walks each cookie header pair by pair and stops at the first match. For "theme=dark;
// kestu_session=abc123" and the name kestu_session, the first pass cuts off "theme=dark", and the
// second trims the blank and returns "abc123". Cookie names compare with case.
std::optional<std::string> cookie(const Request& request, std::string_view name) {
  for (std::string_view header : request.headers.get_all("cookie")) {
    while (!header.empty()) {
      auto end = header.find(';');
      std::string_view pair = trim_blanks(header.substr(0, end));
      // The rest of the header is set before the checks below, since their `continue` would
      // otherwise meet the same pair forever.
      header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
      auto equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      if (trim_blanks(pair.substr(0, equals)) != name) continue;
      std::string_view value = trim_blanks(pair.substr(equals + 1));
      // Quotes come off just as a pair; the size check keeps a value of one lone quote from
      // counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Uses add rather than set, because each cookie needs a header of its own and set would drop the
// earlier ones.
void add_set_cookie(Response& response, std::string set_cookie_value) {
  response.headers.add("set-cookie", std::move(set_cookie_value));
}

void forbid_type_sniffing(Response& response) { response.headers.set("x-content-type-options", "nosniff"); }

Response json_text_response(std::uint16_t status, std::string json_text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(json_text);
  return response;
}

Response error_response(const ApiError& error) {
  log_failure(error, "HTTP answer");
  return json_text_response(error.status, json::write(json::Value{{"error", error.message}}));
}

Response json_response(std::uint16_t status, const json::Value& value) {
  return json_text_response(status, json::write(value));
}

Response text_response(std::uint16_t status, std::string text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

std::expected<FileBody, std::error_code> whole_file_body(const std::string& path,
                                                         std::shared_ptr<const void> keep_until_sent) {
  auto opened = platform::open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  // The length is taken before `opened` is moved into the shared pointer on the next line.
  const auto length = static_cast<std::uint64_t>(opened->info.st_size);
  return FileBody{std::make_shared<const platform::OpenFile>(std::move(*opened)), 0, length, std::move(keep_until_sent)};
}

int body_descriptor(const FileBody& body) {
  if (!body.opened) {
    errno = EBADF;
    return -1;
  }
  // The duplicate can be closed without closing the file held by `body`, and it is not inherited
  // across exec. Duplicates share one file offset, so a writer should position by `body.offset`
  // and not count on where the descriptor stands.
  return ::fcntl(body.opened->fd, F_DUPFD_CLOEXEC, 0);
}

std::shared_ptr<const void> remove_file_when_released(std::string path) {
  struct RemovedFile {
    std::string path;
    ~RemovedFile() {
      // A file that was never written, or is already gone, needs nothing.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        spdlog::warn("could not remove the temporary file {}: {}", path, std::strerror(errno));
    }
  };
  return std::make_shared<const RemovedFile>(RemovedFile{std::move(path)});
}

Response empty_response(std::uint16_t status) {
  Response response;
  response.status = status;
  return response;
}

namespace {

// Receives the body into request.body once; later reads find it there.
boost::asio::awaitable<std::expected<void, Response>> receive_body(Request& request) {
  if (request.body) co_return std::expected<void, Response>{};
  // No source means an empty body, not a failure. Setting the string keeps the promise that
  // request.body holds a value after success, which read_body_text dereferences.
  if (!request.body_source) {
    request.body = std::string();
    co_return std::expected<void, Response>{};
  }
  // The source leaves the request before the await, so it cannot be called a second time. The
  // explicit nullptr is needed because a moved-from std::function has an unspecified state. The
  // local copy keeps the callable alive while its coroutine runs.
  auto source = std::move(request.body_source);
  request.body_source = nullptr;
  auto bytes = co_await source(request.body_limit);
  if (!bytes) co_return std::unexpected(body_read_refusal(bytes.error()));
  request.body = std::move(*bytes);
  co_return std::expected<void, Response>{};
}

// A streamed body with no piece-by-piece reader behind it (a body already held, or a
// connection that only reads bodies whole) is handed over as one piece.
BodyChunkSource whole_body_as_one_piece(std::optional<std::string> held, BodySource source) {
  // The reader's state lives in this closure: `held` backs the view handed out, and `handed` makes
  // the second call report the end. The closure must therefore outlive both the await and the use
  // of the piece.
  return [held = std::move(held), source = std::move(source), handed = false](std::optional<std::uint64_t> limit) mutable
         -> boost::asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> {
    if (handed) co_return std::nullopt;
    handed = true;
    if (!held && source) {
      auto bytes = co_await source(limit);
      if (!bytes) co_return std::unexpected(std::move(bytes).error());
      held = std::move(*bytes);
    }
    // An empty body ends at once instead of yielding a piece of zero bytes.
    if (!held || held->empty()) co_return std::nullopt;
    co_return std::string_view(*held);
  };
}

BodyChunkSource ended_body() {
  return [](std::optional<std::uint64_t>)
             -> boost::asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> {
    co_return std::nullopt;
  };
}

}  // namespace

// `busy` is tested first, so it decides the status whatever the other flag says. The error from
// address_over_share, {false, text, true}, becomes 503, {true, ...} becomes 413, and the rest 400.
Response body_read_refusal(const BodyReadError& failure) {
  return text_response(failure.busy ? 503 : failure.too_large ? 413 : 400,
                       fmt::format("{}: {}", body_buffer_refusal, failure.reason));
}

boost::asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> read_body_chunk(Request& request) {
  if (request.body_delivery != BodyDelivery::streamed)
    co_return std::unexpected(BodyReadError{false, "this route takes its body whole"});
  // A body already held wins over the connection's piece reader. The reset below matters: a
  // moved-from optional still counts as holding a value, so without it the next call would wrap
  // again and lose the reader's progress.
  if (request.body || !request.body_chunk_source) {
    request.body_chunk_source = whole_body_as_one_piece(std::move(request.body), std::move(request.body_source));
    request.body.reset();
    request.body_source = nullptr;
  }
  // The piece may point into the reader's own closure, so the reader is replaced just when no
  // piece came back; replacing it earlier would leave the caller a dangling view.
  auto piece = co_await request.body_chunk_source(request.body_limit);
  // Past the end or a failure the connection is not asked again.
  if (!piece || !*piece) request.body_chunk_source = ended_body();
  co_return piece;
}

// The view points into request.body and holds as long as that string is neither changed nor
// destroyed.
boost::asio::awaitable<std::expected<std::string_view, Response>> read_body_text(Request& request) {
  auto received = co_await receive_body(request);
  if (!received) co_return std::unexpected(std::move(received).error());
  co_return std::string_view(*request.body);
}

boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request) {
  auto text = co_await read_body_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  // Copies, so request.body stays in place for a later reader.
  co_return std::string(*text);
}

bool has_json_content_type(const Request& request) {
  auto header = request.headers.get("content-type");
  if (!header) return false;
  // Parameters are cut at the first ';' before trimming and lowering.
  // "application/merge-patch+json; charset=utf-8" leaves the subtype "merge-patch+json", which
  // passes by its suffix; "text/json" fails on the part before the slash.
  std::string essence = lower_ascii(trim_blanks(header->substr(0, header->find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  return subtype == "json" || subtype.ends_with("+json");
}

boost::asio::awaitable<std::expected<std::string_view, Response>> read_json_text(Request& request) {
  // The type is checked before the body is touched, so a 415 leaves the body unread.
  if (!has_json_content_type(request)) co_return std::unexpected(text_response(415, std::string(json_content_type_refusal)));
  co_return co_await read_body_text(request);
}

Response json_syntax_response(const json::Error& error) {
  return text_response(400, fmt::format("{}: {}", json_syntax_refusal, error.text()));
}

boost::asio::awaitable<std::expected<json::Value, Response>> read_json_value(Request& request) {
  auto text = co_await read_json_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) co_return std::unexpected(json_syntax_response(value.error()));
  co_return std::move(*value);
}

}  // namespace kestu::server::http
