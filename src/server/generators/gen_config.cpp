/*
 * Moves the generator configuration between its stored JSON text and its structs, and answers
 * lookups in it. A read fetches the setting, parses it and then reveals the header values, so
 * callers hold secrets in plain form until gen_config_view removes them.
 */
#include "server/generators/gen_config.hpp"

#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/generators/gen_config_json.hpp"
#include "server/generators/gen_secrets.hpp"
#include "server/state/app_state.hpp"
#include "shared/unicode.hpp"


namespace kestu::server {

ApiResult<GenConfig> read_gen_config_text(std::string_view text) { return TRY(json::read_text<GenConfig>(text)); }

std::string write_gen_config_text(const GenConfig& config) { return json::to_text(config); }

// The flag must be set before the value is reset, since it is worked out from it; whatever flag
// came in is overwritten.
GenConfig gen_config_view(GenConfig config) {
  for (GenServer& server : config.servers) {
    server.has_header = server.header_value && !server.header_value->empty();
    server.header_value.reset();
  }
  return config;
}

DbResult<GenConfig> read_stored_gen_config(Database& db, const std::filesystem::path& data) {
  std::optional<std::string> text = TRY(get_setting(db, gen_config_key));
  // No row and an unreadable row both give the empty configuration, while a database error has
  // already returned through TRY.
  if (!text) return GenConfig{};
  auto config = read_gen_config_text(*text);
  if (!config) return GenConfig{};
  reveal_header_values(*config, data);
  return std::move(*config);
}

boost::asio::awaitable<GenConfig> read_gen_config(AppState& state) {
  auto config = co_await state.db.run([&](Database& db) { return read_stored_gen_config(db, state.data); });
  if (config) co_return std::move(*config);
  // Counts as none set up, and the database's failure is still heard.
  log_failure(db_error(std::move(config).error()), "reading the generator configuration");
  co_return GenConfig{};
}

// The reference leads into config, so it must not be kept from a temporary.
const std::optional<GenTool>& tool_of_kind(const GenConfig& config, GenKind kind) {
  return kind == GenKind::image ? config.image : config.model;
}

// The pointer leads into config.servers and is lost once that list changes or goes away.
const GenServer* find_gen_server(const GenConfig& config, std::string_view id) {
  for (const GenServer& server : config.servers)
    if (server.id == id) return &server;
  return nullptr;
}

// Only the name is trimmed; the value is passed on as stored. A name of blanks alone becomes
// "Authorization".
std::optional<GenHeader> gen_header_of(const GenServer& server) {
  if (!server.header_value || server.header_value->empty()) return std::nullopt;
  std::string name(shared::trim_white_space(server.header_name));
  if (name.empty()) name = "Authorization";
  return GenHeader{std::move(name), *server.header_value};
}

}  // namespace kestu::server
