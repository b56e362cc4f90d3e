/*
 * Keeps the list of generation jobs in memory and turns a job into JSON. A job enters at the front
 * through admit_gen_job, is later ended by id through finish_gen_job, and is read back as a copy.
 * Those functions take the list's own mutex, so callers must not hold it already. Writing works on
 * a job the caller holds and takes no lock.
 */
#include "server/generators/gen_jobs.hpp"

#include <algorithm>

#include "json/json.hpp"

namespace kestu::server {

std::string_view gen_kind_name(GenKind kind) { return kind == GenKind::image ? "image" : "model"; }

ApiResult<void> admit_gen_job(GenJobList& list, GenJob job) {
  std::lock_guard lock(list.mutex);
  // Counting and inserting happen under one lock, so two requests arriving together can't both
  // take the last free place.
  auto running = std::ranges::count_if(list.jobs, [](const GenJob& j) { return j.state == job_running; });
  if (static_cast<std::size_t>(running) >= max_running_gen_jobs) return std::unexpected(api_error(400, too_many_running_text));
  list.jobs.insert(list.jobs.begin(), std::move(job));
  // Walks from the oldest record to the newest and stops once the list is back at its limit. With
  // 31 records the first index tried is 30; if that job is running, 29 is next. Going backwards,
  // an erase moves only records already passed. With at most four running, there are enough
  // finished ones to drop.
  for (std::size_t at = list.jobs.size(); list.jobs.size() > max_kept_gen_jobs && at-- > 0;)
    if (list.jobs[at].state != job_running) list.jobs.erase(list.jobs.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

void finish_gen_job(GenJobList& list, std::string_view id, GenOutcome outcome, std::int64_t now) {
  std::lock_guard lock(list.mutex);
  // The job is looked up by id each time, because an insertion or erase since its admission may
  // have moved the record.
  auto job = std::ranges::find_if(list.jobs, [&](const GenJob& j) { return j.id == id; });
  if (job == list.jobs.end()) return;
  job->finished = now;
  if (auto* asset = std::get_if<assets::AssetMeta>(&outcome)) {
    job->state = job_done;
    job->asset = std::move(*asset);
  } else {
    job->state = job_failed;
    job->error = std::move(std::get<std::string>(outcome));
  }
}

std::optional<GenJob> find_gen_job(GenJobList& list, std::string_view id) {
  std::lock_guard lock(list.mutex);
  auto job = std::ranges::find_if(list.jobs, [&](const GenJob& j) { return j.id == id; });
  if (job == list.jobs.end()) return std::nullopt;
  // A copy is returned because a reference into the vector could dangle as soon as the lock is
  // released.
  return *job;
}

std::vector<GenJob> gen_jobs_of_world(GenJobList& list, std::string_view world) {
  std::lock_guard lock(list.mutex);
  std::vector<GenJob> jobs;
  // The list is newest first already, so filtering in order keeps that order without a sort.
  for (const GenJob& job : list.jobs)
    if (job.world == world) jobs.push_back(job);
  return jobs;
}

namespace {

// Writes the comma before a member rather than after it, so only the first member needs `first`
// and no trailing comma is left.
void member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
}

void optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_string(out, *text);
  else
    out += "null";
}

}  // namespace

// Appends to `out` instead of replacing it, which lets a caller write many jobs into one array.
// Unset members are written as null, never left out, so a job has the same ten members in each
// state.
void write_gen_job(std::string& out, const GenJob& job) {
  out += '{';
  member(out, "id", true);
  json::append_string(out, job.id);
  member(out, "kind");
  json::append_string(out, gen_kind_name(job.kind));
  member(out, "prompt");
  json::append_string(out, job.prompt);
  member(out, "world");
  json::append_string(out, job.world);
  member(out, "by");
  json::append_string(out, job.by);
  member(out, "started");
  out += std::to_string(job.started);
  member(out, "finished");
  out += job.finished ? std::to_string(*job.finished) : std::string("null");
  member(out, "state");
  json::append_string(out, job.state);
  member(out, "error");
  optional_string(out, job.error);
  member(out, "asset");
  if (job.asset)
    assets::write_asset_info(*job.asset, out);
  else
    out += "null";
  out += '}';
}

std::string gen_job_text(const GenJob& job) {
  std::string out;
  write_gen_job(out, job);
  return out;
}

}  // namespace kestu::server
