/*
 * Answers AI clients that speak MCP, which is JSON-RPC sent by POST. A request passes through the
 * key check, the sign-in and the body read, in that order, and then each message goes to
 * handle_rpc_message, which picks the result by method name. Tool calls go on to call_tool as the
 * key's user, and their outcome is wrapped as MCP content. Failures have three levels: HTTP errors
 * for the caller, JSON-RPC errors for text that doesn't parse or an unknown method, and results
 * marked isError for a tool that failed.
 */
#include "server/mcp/mcp_endpoint.hpp"

#include <algorithm>

#include "platform/try.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/settings/config.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view make_a_key_text = "make a key in Kestu (Settings → AI access) and send it as a Bearer token";
// Goes out in the www-authenticate header, which HTTP requires with a 401.
constexpr std::string_view bearer_challenge = "Bearer realm=\"Kestu\"";
constexpr std::string_view post_here_text = "POST JSON-RPC messages to this address";
constexpr std::string_view not_json_text = "not JSON: ";
constexpr std::string_view no_method_text = "no method ";

// Sent to the client with the initialize result. It mentions tools by name, so renaming a tool
// means changing this text as well.
constexpr std::string_view instructions_text =
    "Kestu is a virtual tabletop. These tools act in the world that is running now, as the user whose key you hold, "
    "with exactly their permissions (a player sees only what their character would). Start with world_info. Find "
    "things with search, then read them by id. The wiki is made of entries: each has a type (note, person, location, "
    "faction, deity, item, event, era, map, timeline, or the world's own), fields, and text. Write entry text as "
    "markdown; put GM-only secrets in a block between lines ':::secret' and ':::', and link other entries with [[Their "
    "Name]] or [[id|shown text]]. Actors, items and roll tables follow the game system's data: read an existing one of "
    "the same kind and type first and copy its shape. Every change is undoable by the user and is listed for the GM as "
    "made by this key. Images and 3D models (.glb) are added with upload_asset (GM only) and attached with set_image. "
    "At the table: scene_state shows a scene's grid, tokens and combat; chat and roll post to the chat (work out a "
    "check's modifiers from the actor's data and roll e.g. 1d20+5 labelled \"Stealth check\"); place_token, "
    "update_token, combat and change_hp run play.";

// The client's protocol version is taken if it is one of protocol_versions. If it is unknown,
// missing or not a string, the first in that list is offered and the client decides whether to go
// on.
json::Value initialize_result(const json::Value& params) {
  std::string_view chosen = protocol_versions[0];
  if (const json::Value* requested = member(params, "protocolVersion"); requested && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    // The view now points into params, so the result must be built while params still exists.
    if (std::ranges::find(protocol_versions, std::string_view(text)) != std::end(protocol_versions)) chosen = text;
  }
  return json::Value{
      {"protocolVersion", chosen},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "kestu"}, {"title", "Kestu"}, {"version", program_version}}},
      {"instructions", instructions_text},
  };
}

boost::asio::awaitable<json::Value> tools_call_result(const json::Value& params, AppState& state,
                                                      const KeyUser& key_user) {
  const json::Value* name = member(params, "name");
  // A missing or non-string name becomes an empty one, which is left to call_tool to judge.
  std::string tool_name = name && name->is_string() ? name->get<std::string>() : std::string();
  const json::Value* arguments = member(params, "arguments");
  // Left-out arguments count as an empty object. The copy lives in this coroutine, so it lasts
  // while call_tool is suspended.
  json::Value args = arguments ? *arguments : json::Value::object();
  auto outcome = co_await call_tool(tool_name, args, state, key_user);
  co_return tool_call_result(outcome);
}

http::Response json_answer(std::uint16_t status, const json::Value& value) {
  return http::json_text_response(status, json::write(value));
}

boost::asio::awaitable<http::Reply> handle_mcp_post(AppState& state, http::Request& request) {
  // The key comes before the body: an unknown caller can't make the server buffer 64 MiB.
  auto check = co_await key_user(state, request.headers);
  // A lookup that fails returns here with its own error. A lookup that works but finds no key
  // gives an empty optional, which gets the 401 below.
  const std::optional<KeyUser> caller = CO_TRY(std::move(check));
  if (!caller) {
    http::Response refusal = http::error_response(api_error(401, make_a_key_text));
    refusal.headers.set("www-authenticate", std::string(bearer_challenge));
    co_return refusal;
  }
  // Binds the request to the key's user. If that is refused, the answer goes out before the body
  // is read.
  if (!http::sign_in(request, caller->key.user_id)) co_return http::error_response(http::signed_in_over_share());
  auto body = co_await http::read_body(request);
  // The error is already a full HTTP answer, so it is passed on unchanged.
  if (!body) co_return std::move(body).error();
  auto parsed = json::parse(*body);
  // The HTTP status stays 200, as the fault is told in the JSON-RPC error. Its id is null because
  // none could be read from the text.
  if (!parsed)
    co_return json_answer(
        200, rpc_error(nullptr, rpc_parse_error, std::string(not_json_text) + parsed.error().text()));

  // Messages of a batch run one after another in their order, so a later one sees what an earlier
  // one changed. Those without an answer leave no gap in the array.
  std::vector<json::Value> answers;
  if (parsed->is_array()) {
    for (const auto& message : *parsed)
      if (auto answer = co_await handle_rpc_message(message, state, *caller)) answers.push_back(std::move(*answer));
    if (answers.empty()) co_return http::empty_response(202);
    json::Value batch = json::Value::array();
    for (auto& answer : answers) batch.push_back(std::move(answer));
    co_return json_answer(200, batch);
  }
  auto answer = co_await handle_rpc_message(*parsed, state, *caller);
  // A notification gets no JSON-RPC answer, so 202 with an empty body only says that it arrived.
  if (!answer) co_return http::empty_response(202);
  co_return json_answer(200, *answer);
}

// Serves both GET and DELETE. A 405 has to name the methods that do work, hence the allow header.
boost::asio::awaitable<http::Reply> mcp_get_answer(AppState&, http::Request&) {
  http::Response refusal = http::text_response(405, std::string(post_here_text));
  refusal.headers.set("allow", "POST");
  co_return refusal;
}

// Only POST needs a key. The other two hand out a fixed refusal, so they have no gate.
constexpr GatedRoute mcp_route_table[] = {
    route<handle_mcp_post>("POST", "/mcp", Gate::access_key, Rights::before_input, http::BodyLimit::of(mcp_body_limit)),
    route<mcp_get_answer>("GET", "/mcp", Gate::none, Rights::before_input, http::BodyLimit::of(mcp_body_limit)),
    route<mcp_get_answer>("DELETE", "/mcp", Gate::none, Rights::before_input, http::BodyLimit::of(mcp_body_limit)),
};

}  // namespace

json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// MCP wants an object as structured content, so other values are wrapped: [1,2] becomes
// {"result":[1,2]}.
json::Value structured_content(json::Value value) {
  if (value.is_object()) return value;
  return json::Value{{"result", std::move(value)}};
}

// A failed tool still gives an ordinary result, with isError set, so that the model gets to read
// the message. An rpc_error would instead say that the call itself was malformed or unknown.
json::Value tool_call_result(const ToolOutcome& outcome) {
  if (!outcome)
    return json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", outcome.error().message}}})},
                       {"isError", true}};
  const json::Value& value = *outcome;
  // A string is shown as it is, without JSON quotes or escapes; other values are written as
  // indented JSON.
  std::string text = value.is_string() ? value.get<std::string>() : json::write_pretty(value);
  return json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", std::move(text)}}})},
                     {"structuredContent", structured_content(value)},
                     {"isError", false}};
}

// Gives nothing when the message has no id or no method text, and then nothing is run either: a
// tools/call without an id has no effect.
boost::asio::awaitable<std::optional<json::Value>> handle_rpc_message(const json::Value& message, AppState& state,
                                                                      const KeyUser& key_user) {
  const json::Value* id = member(message, "id");
  const json::Value* method_value = member(message, "method");
  std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : std::string();
  if (!id || method.empty()) co_return std::nullopt;
  const json::Value* params_value = member(message, "params");
  // Missing params become null, so the handlers below must cope with a value that is not an
  // object.
  json::Value params = params_value ? *params_value : json::Value(nullptr);

  json::Value result;
  if (method == "ping")
    result = json::Value::object();
  else if (method == "initialize")
    result = initialize_result(params);
  else if (method == "tools/list")
    result = json::Value{{"tools", mcp_tool_list()}};
  else if (method == "tools/call")
    result = co_await tools_call_result(params, state, key_user);
  else if (method == "prompts/list")
    result = json::Value{{"prompts", json::Value::array()}};
  else if (method == "resources/list")
    result = json::Value{{"resources", json::Value::array()}};
  else
    co_return rpc_error(*id, rpc_unknown_method, std::string(no_method_text) + method);
  // The id goes back exactly as it came, number or string, since the client matches answers to
  // requests by it.
  co_return json::Value{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}};
}

// The table is a constant of the whole program, so the span stays valid after the call.
std::span<const GatedRoute> mcp_routes() { return mcp_route_table; }

}  // namespace kestu::server
