/*
 * Takes a tools/call from its name and arguments to its outcome, and holds the bodies of the
 * generation tools. call_tool hands the work to run_tool, which builds the ToolCall a row's body
 * works from. The generation bodies check the session's world, start a job or take its id, and
 * poll it in wait_for_job until it ends or the wait is over. Failures travel back as values
 * through TRY and CO_TRY, so a step runs only when the checks before it passed.
 */
#include "server/mcp/tool_dispatch.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/tool_table.hpp"
#include "server/state/app_state.hpp"
#include "server/world/data_access.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

namespace {

// The texts with a {} are formatted through fmt::runtime, so a placeholder that does not match its
// arguments is not caught when compiling but throws when the refusal is made.
constexpr std::string_view no_tool_text = "no tool {}";
constexpr std::string_view required_text = "{} is required";
constexpr std::string_view patch_or_ownership_text = "give a patch or an ownership";
constexpr std::string_view ownership_text = "ownership: {}";
constexpr std::string_view no_such_job_text = "no such job";
constexpr std::string_view still_running_text = "still running: call generation_status with this job";

// Adds exactly one of asset, error or note to the job's own fields. The optionals are tested along
// with the state, so an empty one is not dereferenced.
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
boost::asio::awaitable<ApiResult<void>> session_world_runs(const ToolCall& call) {
  // The callback ignores the world and succeeds, so a failure here is on_session_world's own.
  co_return co_await on_session_world(call.state, call.session, [](LiveWorld&) { return ApiResult<void>{}; });
}

// Looks at the job until it ends or `wait_seconds` have passed, and answers what it last saw.
boost::asio::awaitable<ToolOutcome> wait_for_job(const ToolCall& call, const std::string& job_id,
                                                 std::int64_t wait_seconds) {
  const std::string& world_id = call.session.world_id;
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto job = call.generators.status(call.state, job_id);
    // Jobs are looked up across all worlds, so the world is compared here. A job of another world
    // gets the same answer as an unknown id.
    if (!job || job->world != world_id) co_return tool_refusal(no_such_job_text);
    // Tested after the look, so a wait of 0 still reports the job's state once. The pause is not
    // cut to fit the deadline: the answer can come about one pause late.
    if (job->state != "running" || std::chrono::steady_clock::now() >= deadline) co_return job_answer(*job);
    timer.expires_after(call.generators.pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<ToolOutcome> generate(const ToolCall& call, GenerationKind kind) {
  // Checked before anything starts, so no job is begun for a world that no longer runs.
  auto runs = co_await session_world_runs(call);
  CO_TRY(std::move(runs));
  const AiSession& session = call.session;
  std::string author = fmt::format("{} via {}", session.user.name, session.key.name);
  const std::string prompt = CO_TRY(required_str_arg(call.args, "prompt"));
  auto started = co_await call.generators.start(call.state, session.world_id, author, kind, prompt);
  const GenerationJob job = CO_TRY(std::move(started));
  // The job runs as a task of its own; when the wait ends first, the answer carries its id for
  // generation_status.
  co_return co_await wait_for_job(call, job.id, generation_wait_seconds(call.args, default_generate_wait_seconds));
}

// Opens the session, finds the tool, passes its gate and runs it.
boost::asio::awaitable<ToolOutcome> run_tool(std::string_view name, const json::Value& args, AppState& state,
                                             const KeyUser& key_user, const GenerationFunctions& generators) {
  auto opened = co_await open_ai_session(state, key_user);
  const AiSession session = CO_TRY(std::move(opened));
  const ToolRow* tool = tool_row_named(name);
  if (!tool) co_return tool_refusal(fmt::format(fmt::runtime(no_tool_text), name));
  // Comes before the snapshot, so a refused call does not cause one.
  if (auto refusal = gate_refusal(tool->gate, session.user)) co_return tool_refusal(*refusal);
  if (tool->snapshot == Snapshot::before_call) co_await snapshot_before_ai_changes(state);
  // ToolCall holds references, among them one to this frame's session. They stay valid because
  // this coroutine waits for the body; a body must not hand them to work that outlives it.
  co_return co_await tool->run(ToolCall{state, session, args, generators});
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
  CO_TRY(std::move(runs));
  const std::string job = CO_TRY(required_str_arg(call.args, "job"));
  co_return co_await wait_for_job(call, job, generation_wait_seconds(call.args, default_status_wait_seconds));
}

std::int64_t generation_wait_seconds(const json::Value& args, std::int64_t fallback) {
  const json::Value* wait = member(args, "wait_seconds");
  // A negative number, a fraction or a string such as "30" is not an unsigned JSON integer and
  // gives the fallback.
  if (!wait || !wait->is_number_unsigned()) return fallback;
  // Capped while still unsigned: 500 becomes 240, and a value above the signed range does too,
  // where casting first could turn it negative.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(wait->get<std::uint64_t>(), static_cast<std::uint64_t>(max_generation_wait_seconds)));
}

ApiResult<std::string> required_str_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  // The order matters: get_ref throws on a value that is not a string. Text of spaces alone
  // passes.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return tool_refusal(fmt::format(fmt::runtime(required_text), key));
  return value->get<std::string>();
}

ApiResult<DocumentUpdate> prepare_document_update(const json::Value& args) {
  DocumentUpdate update;
  update.id = TRY(required_str_arg(args, "id"));
  const json::Value* patch = member(args, "patch");
  // A missing patch or one that is not an object becomes {}, which keeps DocumentUpdate's rule and
  // counts as no patch in the last check.
  update.patch = patch && patch->is_object() ? *patch : json::Value::object();
  // An ownership of null counts as not given.
  if (const json::Value* ownership = member(args, "ownership"); ownership && !ownership->is_null()) {
    auto read = read_ownership(*ownership);
    if (!read) return tool_refusal(fmt::format(fmt::runtime(ownership_text), read.error()));
    update.ownership = std::move(*read);
  }
  if (!update.ownership && update.patch.empty()) return tool_refusal(patch_or_ownership_text);
  return update;
}

GenerationFunctions& generation_functions(AppState& state) { return state.subsystems.get<GenerationFunctions>(); }

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user) {
  co_return co_await call_tool(name, args, state, key_user, generation_functions(state));
}

boost::asio::awaitable<ToolOutcome> call_tool(std::string_view name, const json::Value& args, AppState& state,
                                              const KeyUser& key_user, const GenerationFunctions& generators) {
  ToolOutcome outcome = co_await run_tool(name, args, state, key_user, generators);
  // Failures from the session, the gate and the body all pass here, so a body that logged its own
  // would report it twice.
  if (!outcome) log_failure(outcome.error(), fmt::format("MCP tool {}", name));
  co_return outcome;
}

}  // namespace kestu::server
