#include "server/mcp/tool_dispatch.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/session_world.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_tool_text = "no tool {}";
constexpr std::string_view required_text = "{} is required";
constexpr std::string_view patch_or_ownership_text = "give a patch or an ownership";
constexpr std::string_view ownership_text = "ownership: {}";
constexpr std::string_view gm_generates_text = "only the GM can generate";
constexpr std::string_view no_such_job_text = "no such job";
constexpr std::string_view still_running_text = "still running: call generation_status with this job";

enum class Tool {
  world_info, search, read, create_entry, update_entry, create_document, update_document, delete_document,
  upload_asset, set_image, scene_state, chat, roll, place_token, update_token, combat, change_hp,
  generate_image, generate_model, generation_status,
};

constexpr std::array<std::pair<std::string_view, Tool>, 20> tools_by_name{{
    {"world_info", Tool::world_info},
    {"search", Tool::search},
    {"read", Tool::read},
    {"create_entry", Tool::create_entry},
    {"update_entry", Tool::update_entry},
    {"create_document", Tool::create_document},
    {"update_document", Tool::update_document},
    {"delete_document", Tool::delete_document},
    {"upload_asset", Tool::upload_asset},
    {"set_image", Tool::set_image},
    {"scene_state", Tool::scene_state},
    {"chat", Tool::chat},
    {"roll", Tool::roll},
    {"place_token", Tool::place_token},
    {"update_token", Tool::update_token},
    {"combat", Tool::combat},
    {"change_hp", Tool::change_hp},
    {"generate_image", Tool::generate_image},
    {"generate_model", Tool::generate_model},
    {"generation_status", Tool::generation_status},
}};

std::optional<Tool> tool_named(std::string_view name) {
  for (const auto& [tool_name, tool] : tools_by_name)
    if (tool_name == name) return tool;
  return std::nullopt;
}

// The world tools and table tools that may change the world: the snapshot comes first.
bool takes_snapshot(Tool tool) {
  switch (tool) {
    case Tool::create_entry:
    case Tool::update_entry:
    case Tool::create_document:
    case Tool::update_document:
    case Tool::delete_document:
    case Tool::set_image:
    case Tool::chat:
    case Tool::roll:
    case Tool::combat:
    case Tool::place_token:
    case Tool::update_token:
    case Tool::change_hp:
      return true;
    default:
      return false;
  }
}

bool is_table_tool(Tool tool) { return tool >= Tool::scene_state && tool <= Tool::change_hp; }

ToolOutcome run_table_tool(Tool tool, LiveWorld& world, const AiSession& session, const json::Value& args) {
  if (tool == Tool::scene_state) return tool_scene_state(world, session, args);
  auto batch = ai_batch_id(session.key);
  if (!batch) return std::unexpected(batch.error());
  const std::string& key_name = session.key.name;
  switch (tool) {
    case Tool::chat: return tool_chat(world, session, *batch, key_name, args);
    case Tool::roll: return tool_roll(world, session, *batch, key_name, args);
    case Tool::combat: return tool_combat(world, session, *batch, key_name, args);
    case Tool::place_token: return tool_place_token(world, session, *batch, args);
    case Tool::update_token: return tool_update_token(world, session, *batch, args);
    default: return tool_change_hp(world, session, *batch, args);
  }
}

json::Value job_answer(const GenerationJob& job) {
  json::Value answer{{"job", job.id}, {"state", job.state}, {"prompt", job.prompt}};
  if (job.state == "done" && job.asset)
    answer["asset"] = *job.asset;
  else if (job.state == "failed" && job.error)
    answer["error"] = *job.error;
  else
    answer["note"] = still_running_text;
  return answer;
}

boost::asio::awaitable<ToolOutcome> run_generation_tool(Tool tool, AppState& state, const AiSession& session,
                                                        const json::Value& args,
                                                        const GenerationFunctions& generators) {
  if (!is_gm_level(session.user)) co_return std::unexpected(std::string(gm_generates_text));
  {
    // Only to see that the session's world still runs; its id is the session's.
    auto runs = co_await on_session_world(state, session, [](LiveWorld&) { return std::expected<void, std::string>{}; });
    if (!runs) co_return std::unexpected(runs.error());
  }
  const std::string& world_id = session.world_id;
  std::string job_id;
  std::int64_t wait_seconds = 0;
  if (tool == Tool::generation_status) {
    auto job = required_str_arg(args, "job");
    if (!job) co_return std::unexpected(job.error());
    job_id = std::move(*job);
    wait_seconds = generation_wait_seconds(args, default_status_wait_seconds);
  } else {
    std::string author = fmt::format("{} via {}", session.user.name, session.key.name);
    auto prompt = required_str_arg(args, "prompt");
    if (!prompt) co_return std::unexpected(prompt.error());
    auto kind = tool == Tool::generate_image ? GenerationKind::image : GenerationKind::model;
    auto started = co_await generators.start(state, world_id, author, kind, *prompt);
    if (!started) co_return std::unexpected(started.error());
    job_id = started->id;
    wait_seconds = generation_wait_seconds(args, default_generate_wait_seconds);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto job = generators.status(state, job_id);
    if (!job || job->world != world_id) co_return std::unexpected(std::string(no_such_job_text));
    if (job->state != "running" || std::chrono::steady_clock::now() >= deadline) co_return job_answer(*job);
    timer.expires_after(generators.pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::int64_t generation_wait_seconds(const json::Value& args, std::int64_t fallback) {
  const json::Value* wait = member(args, "wait_seconds");
  if (!wait || !wait->is_number_unsigned()) return fallback;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(wait->get<std::uint64_t>(), static_cast<std::uint64_t>(max_generation_wait_seconds)));
}

std::expected<std::string, std::string> required_str_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::unexpected(fmt::format(fmt::runtime(required_text), key));
  return value->get<std::string>();
}

std::expected<DocumentUpdate, std::string> prepare_document_update(const json::Value& args) {
  DocumentUpdate update;
  auto id = required_str_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  update.id = std::move(*id);
  const json::Value* patch = member(args, "patch");
  update.patch = patch && patch->is_object() ? *patch : json::Value::object();
  if (const json::Value* ownership = member(args, "ownership"); ownership && !ownership->is_null()) {
    auto read = read_ownership(*ownership);
    if (!read) return std::unexpected(fmt::format(fmt::runtime(ownership_text), read.error()));
    update.ownership = std::move(*read);
  }
  if (!update.ownership && update.patch.empty()) return std::unexpected(std::string(patch_or_ownership_text));
  return update;
}

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user) {
  co_return co_await call_tool(name, args, state, key_user, server_generation_functions());
}

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user, const GenerationFunctions& generators) {
  auto opened = co_await open_ai_session(state, key_user);
  if (!opened) co_return std::unexpected(opened.error());
  const AiSession& session = *opened;
  const AccessKey& key = session.key;
  auto tool = tool_named(name);
  if (!tool) co_return std::unexpected(fmt::format(fmt::runtime(no_tool_text), name));

  if (takes_snapshot(*tool)) co_await snapshot_before_ai_changes(state);

  if (is_table_tool(*tool)) {
    co_return co_await on_session_world(state, session,
                                        [&](LiveWorld& world) { return run_table_tool(*tool, world, session, args); });
  }

  switch (*tool) {
    case Tool::world_info: co_return co_await tool_world_info(state, session);
    case Tool::search: co_return co_await tool_search(state, session, args);
    case Tool::read: {
      auto id = required_str_arg(args, "id");
      if (!id) co_return std::unexpected(id.error());
      co_return co_await tool_read(state, session, std::move(*id));
    }
    case Tool::create_entry: co_return co_await tool_create_entry(state, key, session, args);
    case Tool::update_entry: co_return co_await tool_update_entry(state, key, session, args);
    case Tool::create_document: co_return co_await tool_create_document(state, key, session, args);
    case Tool::update_document: {
      auto update = prepare_document_update(args);
      if (!update) co_return std::unexpected(update.error());
      std::string id = update->id;
      auto done = co_await tool_update_document(state, key, session, std::move(*update));
      if (!done) co_return done;
      co_return json::Value{{"updated", id}};
    }
    case Tool::delete_document: {
      auto id = required_str_arg(args, "id");
      if (!id) co_return std::unexpected(id.error());
      auto done = co_await tool_delete_document(state, key, session, *id);
      if (!done) co_return done;
      co_return json::Value{{"deleted", *id}};
    }
    case Tool::set_image: co_return co_await tool_set_image(state, key, session, args);
    case Tool::upload_asset: co_return co_await tool_upload_asset(state, session, args);
    default: co_return co_await run_generation_tool(*tool, state, session, args, generators);
  }
}

}  // namespace kestu::server
