/*
 * Lets an administrator read and save the generator configuration and ask a configured server for
 * its tools. A save looks up private hosts first, then reads the stored configuration, checks and
 * completes the body against it, encrypts a copy and writes that, all in one hold of the database.
 * Replies with the configuration go through view_reply, which removes header values. A tool
 * listing opens a client to the stored server and reshapes its answer with remote_tool_views.
 */
#include "server/generators/gen_admin.hpp"

#include <chrono>

#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/db/server_db.hpp"
#include "server/generators/gen_config_json.hpp"
#include "server/generators/gen_secrets.hpp"
#include "server/generators/header_rules.hpp"
#include "server/generators/mcp_client.hpp"
#include "server/state/app_state.hpp"
#include "shared/ids.hpp"

namespace kestu::server {

namespace {

// Bounds the tools/list request only; the initialize call before it is given no limit here.
constexpr std::chrono::seconds tools_list_limit{30};

// The flag alone counts too: a body may ask to keep a stored value it doesn't carry, and whether
// there is one isn't known until the database is read.
bool may_carry_header(const GenServer& server) {
  return (server.header_value && !server.header_value->empty()) || server.has_header;
}

http::Reply view_reply(GenConfig config) {
  return http::json_text_response(200, write_gen_config_text(gen_config_view(std::move(config))));
}

// Describes one argument from its property schema. A missing description or type is written as
// null, not left out: {"type":"string"} under the key "prompt", named as required, gives a null
// description, the name "prompt", true and "string".
json::Value tool_args_view(const std::string& key, const json::Value& schema, const std::vector<std::string>& required) {
  json::Value view = json::Value::object();
  auto member = [&](std::string_view name) -> json::Value {
    if (!schema.is_object()) return nullptr;
    auto found = schema.find(name);
    return found == schema.end() ? json::Value(nullptr) : *found;
  };
  view["description"] = member("description");
  view["name"] = key;
  view["required"] = std::ranges::find(required, key) != required.end();
  view["type"] = member("type");
  return view;
}

// A non-object, an absent member and a non-string all give the empty string, so the listing never
// fails over one odd tool.
std::string text_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

boost::asio::awaitable<http::Reply> get_generators(AppState& state, http::Request&, const Admin&) {
  co_return view_reply(co_await read_gen_config(state));
}

boost::asio::awaitable<http::Reply> put_generators(AppState& state, http::Request&, const Admin&, GenConfig body) {
  // Name resolution can block, so it runs on the pool and before the database is held. The result
  // is matched to the body's servers by index, so the list must not be reordered before
  // prepare_gen_config has used it.
  std::vector<bool> private_hosts = co_await on_blocking_pool([&] { return private_plain_http_servers(body); });
  // One hold of the server database from the read of the kept values to the write, so two
  // saves can't lose each other's header values.
  auto saved = co_await state.db.run([&](Database& db) -> ApiResult<GenConfig> {
    auto stored = TRY(read_stored_gen_config(db, state.data));
    auto config = TRY(prepare_gen_config(std::move(body), stored, private_hosts));
    // Only the copy is encrypted; config keeps the plain values, from which the reply works out
    // "has_header". If encrypting fails, the save ends before anything is written.
    GenConfig sealed = config;
    TRY(protect_header_values(sealed, state.data));
    TRY(set_setting(db, gen_config_key, write_gen_config_text(sealed)));
    return config;
  });
  GenConfig config = CO_TRY(std::move(saved));
  co_return view_reply(std::move(config));
}

boost::asio::awaitable<http::Reply> list_generator_tools(AppState& state, http::Request& request, const Admin&) {
  std::string id(http::capture(request, "id"));
  // Taken from the stored configuration with plain header values, not from the view, whose servers
  // have had them removed.
  GenConfig config = co_await read_gen_config(state);
  const GenServer* found = find_gen_server(config, id);
  if (!found) co_return http::error_response(api_error(404, no_such_generator_text));
  GenServer server = *found;
  // MCP requires the initialize exchange before other requests, so tools/list is sent only once a
  // client has come out of it.
  auto initialized = co_await mcp_client_initialize(server);
  McpClient client = CO_TRY(std::move(initialized));
  auto listed = co_await mcp_client_request(client, "tools/list", json::Value::object(), tools_list_limit);
  json::Value tools = CO_TRY(std::move(listed));
  co_return http::json_text_response(200, remote_tool_views(tools));
}

constexpr GatedRoute generator_admin_route_table[] = {
    route<get_generators>("GET", "/api/generators", Gate::admin),
    route<put_generators>("PUT", "/api/generators", Gate::admin, Rights::after_input),
    route<list_generator_tools>("POST", "/api/generators/{id}/tools", Gate::admin),
};

}  // namespace

// Adds an entry for every server, also for those that need no lookup, so that indexes stay in step
// with the body. A host that can't be read from the address stays false, which later refuses a
// header over plain http.
std::vector<bool> private_plain_http_servers(const GenConfig& body) {
  std::vector<bool> out;
  for (const GenServer& server : body.servers) {
    bool is_private = false;
    if (server.url.starts_with("http://") && may_carry_header(server))
      if (auto host = host_of_url(server.url)) is_private = host_is_private(*host);
    out.push_back(is_private);
  }
  return out;
}

// Stops at the first refusal. The order within a server matters: its id must be set before the
// stored value is looked up, and the value must be settled before the header is checked.
ApiResult<GenConfig> prepare_gen_config(GenConfig body, const GenConfig& stored, const std::vector<bool>& private_hosts) {
  for (std::size_t at = 0; at < body.servers.size(); ++at) {
    GenServer& server = body.servers[at];
    // A new server gets its id here, so a tool can't refer to it by an empty id; the tool check at
    // the end would refuse that.
    if (server.id.empty()) {
      auto id = shared::random_id();
      if (!id) return std::unexpected(api_error(500, id.error()));
      server.id = std::move(*id);
    }
    if (!server.url.starts_with("https://") && !server.url.starts_with("http://"))
      return std::unexpected(api_error(400, bad_generator_address_text));
    // A non-empty value in the body replaces the stored one. With no value, has_header true keeps
    // the stored value under the same id, and has_header false drops it. An id unknown to the
    // store ends up without a value.
    if (!server.header_value || server.header_value->empty()) {
      const GenServer* kept = server.has_header ? find_gen_server(stored, server.id) : nullptr;
      server.header_value = kept ? kept->header_value : std::nullopt;
    }
    // Runs after the carry-over, so a kept value is checked as well: moving a server from https to
    // plain http on a public host is refused even when the body doesn't repeat the value.
    if (auto header = gen_header_of(server)) {
      if (!is_sendable_header(header->name, header->value)) return std::unexpected(api_error(400, header_not_sendable_text));
      // An index beyond the list counts as not private, so a short list refuses rather than
      // allows.
      bool private_host = at < private_hosts.size() && private_hosts[at];
      if (server.url.starts_with("http://") && !private_host) return std::unexpected(api_error(400, header_needs_https_text));
    }
  }
  // An unset tool is fine; a set one must name a server of this body, not merely of the stored
  // configuration.
  for (const std::optional<GenTool>* tool : {&body.image, &body.model})
    if (*tool && !find_gen_server(body, (*tool)->server)) return std::unexpected(api_error(400, tool_server_missing_text));
  return body;
}

// The result comes from an outside server, so each level is checked before use. A result without a
// "tools" array gives "[]", and a tool that isn't an object still gives an entry, with empty texts
// and no arguments.
std::string remote_tool_views(const json::Value& tools_result) {
  std::string views = "[";
  auto close = [&] { return views + "]"; };
  if (!tools_result.is_object()) return close();
  auto tools = tools_result.find("tools");
  if (tools == tools_result.end() || !tools->is_array()) return close();
  for (const json::Value& tool : *tools) {
    json::Value schema = nullptr;
    if (tool.is_object())
      if (auto found = tool.find("inputSchema"); found != tool.end()) schema = *found;
    // Entries of "required" that aren't strings are skipped without dropping the tool.
    std::vector<std::string> required;
    if (schema.is_object())
      if (auto list = schema.find("required"); list != schema.end() && list->is_array())
        for (const json::Value& name : *list)
          if (name.is_string()) required.push_back(name.get<std::string>());
    json::Value args = json::Value::array();
    if (schema.is_object())
      if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object())
        for (const auto& [key, property] : properties->items()) args.push_back(tool_args_view(key, property, required));
    // Written in the view's own member order: name, description, args.
    if (views.size() > 1) views += ',';
    // Put together by hand to keep this member order; append_string and write_to add the values as
    // JSON. A tool with only a name gives {"name":"draw","description":"","args":[]}.
    views += "{\"name\":";
    json::append_string(views, text_member(tool, "name"));
    views += ",\"description\":";
    json::append_string(views, text_member(tool, "description"));
    views += ",\"args\":";
    json::write_to(views, args);
    views += '}';
  }
  return close();
}

// The span refers to the static table above, so it stays valid for the whole run.
std::span<const GatedRoute> generator_admin_routes() { return generator_admin_route_table; }

}  // namespace kestu::server
