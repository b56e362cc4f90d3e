#pragma once
// The generator configuration: the outside MCP tool servers an administrator set up and the
// tool on them that makes images and the one that makes 3D models. Stored as one JSON text
// in the setting "generators", header values encrypted at rest.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "server/db/sqlite.hpp"
#include "server/generators/gen_jobs_state.hpp"

namespace kestu::server {

struct AppState;

struct GenServer {
  std::string id;
  std::string name;
  std::string url;
  std::string header_name;
  std::optional<std::string> header_value;  // a secret
  bool has_header = false;
};

struct GenTool {
  std::string server;
  std::string tool;
  std::string prompt_arg;
  std::map<std::string, json::Value> extra;
};

struct GenConfig {
  std::vector<GenServer> servers;
  std::optional<GenTool> image;
  std::optional<GenTool> model;
};

inline constexpr std::string_view gen_config_key = "generators";

// The text's configuration by the reading rules, or the reader's message refused (400).
ApiResult<GenConfig> read_gen_config_text(std::string_view text);
// Compact, members in declared order; "header_value" only when present.
std::string write_gen_config_text(const GenConfig& config);

// Without header values; "has_header" says whether a non-empty one is there.
GenConfig gen_config_view(GenConfig config);

// The stored configuration with plain header values; the empty one when there is no row,
// the row can't be read or the database fails (a failure that is logged). Takes the
// server-database lock for the read.
boost::asio::awaitable<GenConfig> read_gen_config(AppState& state);

// The same under a lock the caller holds, strictly: a database error is an error; an absent
// or unreadable row is the empty configuration.
DbResult<GenConfig> read_stored_gen_config(Database& db, const std::filesystem::path& data);

const std::optional<GenTool>& tool_of_kind(const GenConfig& config, GenKind kind);
// The first server with `id`, byte for byte.
const GenServer* find_gen_server(const GenConfig& config, std::string_view id);

// The header sent to a server: none without a non-empty value; the trimmed name, or
// "Authorization" when nothing is left.
struct GenHeader {
  std::string name;
  std::string value;
};
std::optional<GenHeader> gen_header_of(const GenServer& server);

}  // namespace kestu::server
