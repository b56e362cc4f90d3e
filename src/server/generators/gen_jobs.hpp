#pragma once
// The job list's rules: admitting a new job (at most four running, at most thirty kept),
// ending one, looking one up, and the JSON form of a job.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/core/api_error.hpp"
#include "server/generators/gen_jobs_state.hpp"

namespace kestu::server {

inline constexpr std::size_t max_kept_gen_jobs = 30;
inline constexpr std::size_t max_running_gen_jobs = 4;
inline constexpr std::string_view too_many_running_text = "four generations are running already: wait for one";

inline constexpr std::string_view job_running = "running";
inline constexpr std::string_view job_done = "done";
inline constexpr std::string_view job_failed = "failed";

std::string_view gen_kind_name(GenKind kind);  // "image", "model"

// Puts `job` at the front unless four jobs run already (of every world). When the list then
// holds more than thirty records, the oldest finished ones are dropped; a running job is never
// dropped, so its run always finds its record. Refused (400) with too_many_running_text.
ApiResult<void> admit_gen_job(GenJobList& list, GenJob job);

// How a run ended: the stored asset, or the reason it failed.
using GenOutcome = std::variant<assets::AssetMeta, std::string>;

// Ends the first job with `id`: finished now, done with the asset or failed with the reason.
// Nothing happens when the job is no longer listed.
void finish_gen_job(GenJobList& list, std::string_view id, GenOutcome outcome, std::int64_t now);

// A copy of the first job with `id`, whatever its world.
std::optional<GenJob> find_gen_job(GenJobList& list, std::string_view id);

// Copies of the jobs of one world, newest first.
std::vector<GenJob> gen_jobs_of_world(GenJobList& list, std::string_view world);

// The ten members "id", "kind", "prompt", "world", "by", "started", "finished", "state",
// "error", "asset", compact.
void write_gen_job(std::string& out, const GenJob& job);
std::string gen_job_text(const GenJob& job);

}  // namespace kestu::server
