#include "server/mcp/tool_dispatch.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/tool_table.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_tool_text = "no tool {}";
constexpr std::string_view required_text = "{} is required";
constexpr std::string_view patch_or_ownership_text = "give a patch or an ownership";
constexpr std::string_view ownership_text = "ownership: {}";
constexpr std::string_view no_such_job_text = "no such job";
constexpr std::string_view still_running_text = "still running: call generation_status with this job";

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

// Only to see that the session's world still runs; its id is the session's.
boost::asio::awaitable<std::expected<void, std::string>> session_world_runs(const ToolCall& call) {
  co_return co_await on_session_world(call.state, call.session,
                                      [](LiveWorld&) { return std::expected<void, std::string>{}; });
}

// Looks at the job until it ends or `wait_seconds` have passed, and answers what it last saw.
boost::asio::awaitable<ToolOutcome> wait_for_job(const ToolCall& call, const std::string& job_id,
                                                 std::int64_t wait_seconds) {
  const std::string& world_id = call.session.world_id;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto job = call.generators.status(call.state, job_id);
    if (!job || job->world != world_id) co_return std::unexpected(std::string(no_such_job_text));
    if (job->state != "running" || std::chrono::steady_clock::now() >= deadline) co_return job_answer(*job);
    timer.expires_after(call.generators.pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<ToolOutcome> generate(const ToolCall& call, GenerationKind kind) {
  auto runs = co_await session_world_runs(call);
  if (!runs) co_return std::unexpected(runs.error());
  const AiSession& session = call.session;
  std::string author = fmt::format("{} via {}", session.user.name, session.key.name);
  auto prompt = required_str_arg(call.args, "prompt");
  if (!prompt) co_return std::unexpected(prompt.error());
  auto started = co_await call.generators.start(call.state, session.world_id, author, kind, *prompt);
  if (!started) co_return std::unexpected(started.error());
  co_return co_await wait_for_job(call, started->id, generation_wait_seconds(call.args, default_generate_wait_seconds));
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_generate_image(const ToolCall& call) {
  co_return co_await generate(call, GenerationKind::image);
}

boost::asio::awaitable<ToolOutcome> tool_generate_model(const ToolCall& call) {
  co_return co_await generate(call, GenerationKind::model);
}

boost::asio::awaitable<ToolOutcome> tool_generation_status(const ToolCall& call) {
  auto runs = co_await session_world_runs(call);
  if (!runs) co_return std::unexpected(runs.error());
  auto job = required_str_arg(call.args, "job");
  if (!job) co_return std::unexpected(job.error());
  co_return co_await wait_for_job(call, *job, generation_wait_seconds(call.args, default_status_wait_seconds));
}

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

GenerationFunctions& generation_functions(AppState& state) { return state.subsystems.get<GenerationFunctions>(); }

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user) {
  co_return co_await call_tool(name, args, state, key_user, generation_functions(state));
}

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user, const GenerationFunctions& generators) {
  auto opened = co_await open_ai_session(state, key_user);
  if (!opened) co_return std::unexpected(opened.error());
  const AiSession& session = *opened;
  const ToolRow* tool = tool_row_named(name);
  if (!tool) co_return std::unexpected(fmt::format(fmt::runtime(no_tool_text), name));
  if (auto refusal = gate_refusal(tool->gate, session.user)) co_return std::unexpected(std::move(*refusal));
  if (tool->snapshot == Snapshot::before_call) co_await snapshot_before_ai_changes(state);
  co_return co_await tool->run(ToolCall{state, session, args, generators});
}

}  // namespace kestu::server
