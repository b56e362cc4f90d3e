/*
 * Connects the AI endpoint's generation tools to the generators by filling in the functions that
 * the tools call through `state`. One function starts a job and the other looks one up; both turn
 * the internal job into the tools' own view of it.
 */
#include "server/generators/generation_link.hpp"

#include "platform/try.hpp"
#include "server/generators/gen_jobs.hpp"
#include "server/generators/gen_requests.hpp"
#include "server/import/import_services.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

// The asset is given as a reference made from its hash and type, and stays absent while the job
// has none.
GenerationJob tool_view(const GenJob& job) {
  std::optional<std::string> asset;
  if (job.asset) asset = asset_reference(job.asset->hash, job.asset->mime);
  return GenerationJob{job.id, job.world, job.prompt, job.state, job.error, std::move(asset)};
}

boost::asio::awaitable<ApiResult<GenerationJob>> start_for_tool(AppState& state, std::string_view world,
                                                                std::string_view author, GenerationKind kind,
                                                                std::string_view prompt) {
  // The views are copied into strings, so the started job doesn't depend on text that belongs to
  // the caller.
  auto job = co_await start_generation(state, std::string(world), std::string(author),
                                       kind == GenerationKind::image ? GenKind::image : GenKind::model,
                                       std::string(prompt));
  // The tool answers the failure's sentence; tools/call logs a failure of ours.
  co_return tool_view(CO_TRY(std::move(job)));
}

}  // namespace

void connect_generation_tools(AppState& state) {
  generation_functions(state) = GenerationFunctions{
      start_for_tool,
      [](AppState& state, std::string_view job_id) -> std::optional<GenerationJob> {
        auto job = find_gen_job(gen_jobs(state), job_id);
        if (!job) return std::nullopt;
        return tool_view(*job);
      },
  };
}

}  // namespace kestu::server
