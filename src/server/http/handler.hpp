#pragma once
// What a route handler sees and answers: our own request and response records, the handler
// signature, and the helpers that build the common answers. The HTTP library stays behind
// this header (src/server/http/*.cpp); handlers never touch it.
//
// A handler is a coroutine on the server's runtime. Routes reach it through their route table
// (accounts/gated_route.hpp), which runs the route's gate and reads its typed input first:
//
//   boost::asio::awaitable<http::Reply> me(AppState& state, http::Request& request, const Account& account) {
//     MeView view = CO_TRY(me_view(state, account));  // an ApiError ends it as JSON
//     co_return http::json_text_response(200, write_me(view));
//   }
//
// Failures travel as `Refusal`, which is made from an ApiError (answered as {"error": message})
// or from a ready response (the plain-text refusals of the body and query readers), so CO_TRY
// works on both kinds of result.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value_fwd.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {
struct AppState;
}
namespace kestu::platform {
struct OpenFile;  // platform/open_inside.hpp
}

namespace kestu::server::http {

// Header fields in arrival order. Names compare without regard to ASCII case; names we set
// are lower case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string value);
  // Adds one more value (for example a second set-cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
};

// The routes' default body limit; a route may set its own or none (see routes.cpp).
inline constexpr std::uint64_t default_body_limit = 2 * 1024 * 1024;

// Why a request body could not be received.
struct BodyReadError {
  bool too_large = false;  // over the route's limit (413); otherwise the connection failed (400)
  std::string reason;      // e.g. "length limit exceeded"
  bool busy = false;       // refused while the server holds as many bodies as it may (503)
};

// Reads the whole request body, at most `limit` bytes (none: no limit). Supplied by the
// connection; called at most once.
using BodySource = std::function<boost::asio::awaitable<std::expected<std::string, BodyReadError>>(
    std::optional<std::uint64_t> limit)>;

// How a route takes its body: whole (read_body and the typed readers hold it in memory), or
// streamed (read_body_chunk hands it over piece by piece as it arrives, so a large upload
// never sits in memory). A route declares it; the router marks each request with it.
enum class BodyDelivery { whole, streamed };

// The next piece of the body as it arrives: the piece (valid until the next call), or none
// at the end of the body. At most `limit` bytes in all (none: no limit), enforced as bytes
// arrive. Supplied by the connection; no longer called once it failed or reached the end.
using BodyChunkSource = std::function<boost::asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>>(
    std::optional<std::uint64_t> limit)>;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the raw query after '?', empty when there is none
  Headers headers;
  // The route's captures by name ({id}, {*path}), percent-decoded.
  std::vector<std::pair<std::string, std::string>> captures;
  // The body limit of the matched route (none: no limit).
  std::optional<std::uint64_t> body_limit = default_body_limit;
  // The body, once read; tests may put it here directly and leave `body_source` empty.
  std::optional<std::string> body;
  BodySource body_source;
  // The route's way of taking its body, and the connection's piece-by-piece reader for a
  // streamed one (without it a streamed body is read whole and handed over as one piece).
  BodyDelivery body_delivery = BodyDelivery::whole;
  BodyChunkSource body_chunk_source;
  // The peer's address as text (IPv6 without brackets); empty when not known.
  std::string remote_address;
  // Whether the connection can be handed to a WebSocket (HTTP/1.x, plain or TLS; not HTTP/2).
  bool can_upgrade = false;
  // Whether the request came over TLS (the HTTPS listener).
  bool over_https = false;
  // Set by the gate once it knows the caller (a session or an access key): the body is then
  // held against the signed-in users' budget, as that user's, never against the share strangers
  // draw on.
  bool signed_in = false;
  std::string signed_in_user;  // the caller's user id, once signed in
  // Set by the connection: charges it to the signed-in user (see sign_in).
  std::function<bool(const std::string& user_id)> charge_to_user;
};

// The answer (503) to a request on a connection let in past its address's share that is not
// signed in, or whose user has used up a share of their own.
inline constexpr std::string_view address_over_share_text =
    "too many connections from your address; try again shortly";
// The body of such a request is not read: refused with that answer.
inline BodyReadError address_over_share() { return BodyReadError{false, std::string(address_over_share_text), true}; }

// The gate knows the caller, the user `user_id`: the request is signed in, and its connection
// is charged to the user from now on. False when the connection holds one of the listener's
// extra places past its address's share and the user has no room left either: the request
// is then refused with signed_in_over_share().
bool sign_in(Request& request, const std::string& user_id);
ApiError signed_in_over_share();

// A response body streamed from a file: `length` bytes from `offset`. The file travels open:
// the answer's bytes come from the descriptor that its checks and its length came from, never
// from a path opened again (which may name another file by then).
struct FileBody {
  std::shared_ptr<const platform::OpenFile> opened;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Held until the connection is done with the answer (sent, failed or dropped unsent); for
  // a file made for this one answer, the handle from `remove_file_when_released`.
  std::shared_ptr<const void> keep_until_sent;
};

// The whole of a file the server made for one answer (an archive), as a body: opened now, with
// the length of that descriptor; the system's error when it cannot be opened.
std::expected<FileBody, std::error_code> whole_file_body(const std::string& path,
                                                         std::shared_ptr<const void> keep_until_sent);

// A descriptor of the body's file for the connection that writes it (which closes it), or -1
// with errno set.
int body_descriptor(const FileBody& body);

// A handle that removes the file at `path` when its last copy is released. Taken before the
// file is written, it also clears a half-written file when the handler gives up.
std::shared_ptr<const void> remove_file_when_released(std::string path);

struct WebSocket;  // the open connection a WebSocket session runs on (http/websocket.hpp)
// Runs one accepted WebSocket connection to its end.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket& socket)>;

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's range instead of `body`.
  std::optional<FileBody> file;
  // When set on the answer to a WebSocket upgrade request, the connection completes the
  // handshake and hands itself to this session.
  std::shared_ptr<WebSocketSession> websocket;
};

// A failure on its way out of a handler: an ApiError's JSON answer, or a ready response.
struct Refusal {
  Response response;
  Refusal(ApiError error);  // NOLINT: implicit, so CO_TRY passes ApiErrors on
  Refusal(Response ready);  // NOLINT: implicit, so CO_TRY passes reader refusals on
};

using Reply = std::expected<Response, Refusal>;

// TRY and CO_TRY in a handler: any error that has its ApiError (a database failure) is
// answered as that ApiError.
template <class E>
  requires requires(E error) { convert_error(std::type_identity<ApiError>{}, std::move(error)); }
Refusal convert_error(std::type_identity<Refusal>, E error) {
  return Refusal(convert_error(std::type_identity<ApiError>{}, std::move(error)));
}
using Handler = std::function<boost::asio::awaitable<Reply>(std::shared_ptr<AppState> state, Request& request)>;

// The capture `name` of the matched route; empty when the route has none of that name.
std::string_view capture(const Request& request, std::string_view name);

// The value of the cookie `name` from the request's cookie headers (the first one wins).
std::optional<std::string> cookie(const Request& request, std::string_view name);
// Adds one `set-cookie` header with the given value (name=value and attributes).
void add_set_cookie(Response& response, std::string set_cookie_value);

// Marks an answer whose bytes came from users or packs: the browser takes its declared type and
// never guesses another from the bytes (an upload taken for a script or a page).
void forbid_type_sniffing(Response& response);

// {"error": message} with the error's status, written by the JSON layer, application/json.
// Every ApiError a route answers passes here, so a storage failure or a fault is logged here.
Response error_response(const ApiError& error);
// The value as compact JSON with the given status, application/json.
Response json_response(std::uint16_t status, const json::Value& value);
// Already written JSON text with the given status, application/json.
Response json_text_response(std::uint16_t status, std::string json_text);
// Plain text, "text/plain; charset=utf-8": the request layer's own refusals.
Response text_response(std::uint16_t status, std::string text);
// A status with an empty body.
Response empty_response(std::uint16_t status);

// Reads the request body under the route's limit. Refusals in plain text: 413 "Failed to
// buffer the request body: {reason}" over the limit (refused from content-length before any
// byte is read), 400 with the same text when the body cannot be received.
boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request);

// The next piece of a streamed body (a route declared BodyDelivery::streamed), or none at
// the end; the route's limit holds as bytes arrive. Failures carry the reason, for callers
// that word their own answer; body_read_refusal gives read_body's plain-text one.
boost::asio::awaitable<std::expected<std::optional<std::string_view>, BodyReadError>> read_body_chunk(Request& request);
// 413 "Failed to buffer the request body: {reason}" over the limit, otherwise 400 with that text.
Response body_read_refusal(const BodyReadError& failure);

// Whether the request's content type is application/json or an application type with the
// suffix +json.
bool has_json_content_type(const Request& request);

// The body as a JSON value: 415 without a JSON content type, 413/400 as read_body, 400
// "Failed to parse the request body as JSON: {reader message}" for text that is not JSON.
boost::asio::awaitable<std::expected<json::Value, Response>> read_json_value(Request& request);

// The two halves of read_json_value for readers of their own (read_json<T> reads the text
// once into a record): the body text, kept in request.body, with the 415/413/400 refusals;
// and the 400 answer for text that is not JSON.
boost::asio::awaitable<std::expected<std::string_view, Response>> read_json_text(Request& request);
Response json_syntax_response(const json::Error& error);

// The typed JSON body is in http/json_body.hpp (read_json<T>), beside the record reader.

}  // namespace kestu::server::http
