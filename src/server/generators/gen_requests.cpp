/*
 * Starts generations and serves the GM's routes for starting, listing and reading jobs and for
 * setting the house style. start_generation checks the prompt and the settings, puts a running job
 * in the list, launches the run on its own and answers at once. The caller sees the outcome by
 * reading the job again, since the run reports through the job list and not to the request.
 * Settings and styles live in the database, while jobs live in memory behind their own mutex.
 */
#include "server/generators/gen_requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/generators/gen_config.hpp"
#include "server/generators/gen_config_json.hpp"
#include "server/generators/gen_jobs.hpp"
#include "server/generators/gen_run.hpp"
#include "server/state/app_state.hpp"
#include "shared/ids.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

struct GenerateBody {
  GenKind kind = GenKind::image;
  std::string prompt;
};
struct StyleBody {
  std::string style;
};

}  // namespace kestu::server

namespace kestu::json {
// Both members are required, so the defaults in the structs never stand in for missing ones. The
// kind is read as "image" or "model", through the names in gen_config_json.hpp.
KESTU_JSON_RECORD(kestu::server::GenerateBody, "GenerateBody", required("kind", &T::kind), required("prompt", &T::prompt));
KESTU_JSON_RECORD(kestu::server::StyleBody, "StyleBody", required("style", &T::style));
}  // namespace kestu::json

namespace kestu::server {

namespace {

// Each world has its own setting: for world "W" the key is "generate_style:W".
std::string house_style_key(std::string_view world) { return std::string(house_style_key_prefix) + std::string(world); }

// Wording for people, unlike gen_kind_name, whose "model" is part of the JSON form.
std::string_view not_set_up_word(GenKind kind) { return kind == GenKind::image ? "image" : "3D model"; }

http::Reply job_reply(const GenJob& job) { return http::json_text_response(200, gen_job_text(job)); }

// What the job list says of the settings: which tools are set up, and the world's house style.
struct ListedSettings {
  bool image = false;
  bool model = false;
  std::string style;
};

// One hold of the server database. The generators' header values stay sealed: the list never
// uses them, and a configuration that can't be read or parsed counts as none set up.
DbResult<ListedSettings> read_listed_settings(Database& db, std::string_view world) {
  ListedSettings listed;
  // A failure here is passed over and leaves both tools marked as not set up, while a failure to
  // read the style below ends the whole call with an error.
  if (auto text = get_setting(db, gen_config_key); text && *text) {
    if (auto config = read_gen_config_text(**text)) {
      listed.image = config->image.has_value();
      listed.model = config->model.has_value();
    }
  }
  // A style that was never set is listed as an empty string.
  listed.style = TRY(get_setting(db, house_style_key(world))).value_or("");
  return listed;
}

boost::asio::awaitable<http::Reply> list_generation_jobs(AppState& state, http::Request&, const Gm& gm) {
  auto listed = co_await state.db.run([&](Database& db) { return read_listed_settings(db, gm.world_id); });
  if (!listed) co_return http::error_response(db_error(std::move(listed).error()));
  // The jobs are copied out under the list's mutex and written afterwards, so the lock isn't held
  // while the text is built or during the database call above.
  std::vector<GenJob> jobs = gen_jobs_of_world(gen_jobs(state), gm.world_id);
  std::string out = "{\"image\":";
  out += listed->image ? "true" : "false";
  out += ",\"model\":";
  out += listed->model ? "true" : "false";
  out += ",\"style\":";
  json::append_string(out, listed->style);
  out += ",\"jobs\":[";
  for (std::size_t at = 0; at < jobs.size(); ++at) {
    if (at) out += ',';
    write_gen_job(out, jobs[at]);
  }
  out += "]}";
  co_return http::json_text_response(200, std::move(out));
}

boost::asio::awaitable<http::Reply> get_generation_job(AppState& state, http::Request& request, const Gm& gm) {
  auto job = find_gen_job(gen_jobs(state), http::capture(request, "id"));
  // The lookup covers every world, so the world is checked here. A job of another world gets the
  // same 404 as an unknown id, which doesn't give away that it exists.
  if (!job || job->world != gm.world_id) co_return http::error_response(api_error(404, no_such_job_answer_text));
  co_return job_reply(*job);
}

boost::asio::awaitable<http::Reply> post_generate(AppState& state, http::Request&, const Gm& gm,
                                                  GenerateBody body) {
  // The answer is the job as it was admitted, still running; the client follows it through GET
  // with its id.
  auto started = co_await start_generation(state, gm.world_id, gm.name, body.kind, std::move(body.prompt));
  GenJob job = CO_TRY(std::move(started));
  co_return job_reply(job);
}

boost::asio::awaitable<http::Reply> put_house_style(AppState& state, http::Request&, const Gm& gm,
                                                    StyleBody body) {
  std::string style(shared::trim_white_space(body.style));
  // The style is measured after trimming, so blanks around it don't count towards the limit.
  if (style.size() > max_house_style_bytes) co_return http::error_response(api_error(400, style_too_long_text));
  // A style that is empty after trimming is stored as no value, which clears the setting.
  std::optional<std::string> value;
  if (!style.empty()) value = std::move(style);
  auto written = co_await state.db.run([&](Database& db) { return set_setting(db, house_style_key(gm.world_id), value); });
  if (!written) co_return http::error_response(db_error(std::move(written).error()));
  co_return http::json_text_response(200, "null");
}

// Every route requires a GM, and the handlers take the world from that GM and never from the
// request.
constexpr GatedRoute generation_route_table[] = {
    route<list_generation_jobs>("GET", "/api/generate", Gate::gm),
    route<post_generate>("POST", "/api/generate", Gate::gm),
    route<put_house_style>("PUT", "/api/generate/style", Gate::gm),
    route<get_generation_job>("GET", "/api/generate/{id}", Gate::gm),
};

}  // namespace

// Splits at each character that isn't a letter or digit: "A red dragon's lair!" gives a, red,
// dragon, s, lair and so "a-red-dragon-s-lair.png" for an image.
std::string generation_file_name(std::string_view prompt, GenKind kind) {
  std::vector<std::string> words;
  std::string word;
  // next_scalar moves `offset` on by one whole character, so the loop has no step of its own, and
  // characters of several bytes are copied intact.
  for (std::size_t offset = 0; offset < prompt.size() && words.size() < 6;) {
    std::size_t start = offset;
    char32_t c = shared::next_scalar(prompt, offset);
    if (shared::is_alphanumeric(c)) {
      word.append(prompt.substr(start, offset - start));
    } else if (!word.empty()) {
      words.push_back(shared::to_lower(word));
      word.clear();
    }
  }
  // A word that runs to the end of the prompt has no separator after it to store it. If the loop
  // stopped at six words, `word` is empty already.
  if (!word.empty() && words.size() < 6) words.push_back(shared::to_lower(word));
  std::string name;
  for (const std::string& piece : words) {
    if (!name.empty()) name += '-';
    name += piece;
  }
  // A prompt of nothing but punctuation, such as "!!!", yields no words and would otherwise leave
  // just an extension.
  if (name.empty()) name = "generated";
  name += kind == GenKind::image ? ".png" : ".glb";
  return name;
}

// The prompt "a fox" with the style " ink " gives "a fox. ink"; a style of only blanks leaves the
// prompt as it is.
std::string compose_prompt(std::string_view trimmed_prompt, std::string_view style) {
  std::string_view trimmed_style = shared::trim_white_space(style);
  if (trimmed_style.empty()) return std::string(trimmed_prompt);
  return fmt::format("{}. {}", trimmed_prompt, trimmed_style);
}

boost::asio::awaitable<ApiResult<GenJob>> start_generation(AppState& state, std::string world, std::string by,
                                                           GenKind kind, std::string prompt) {
  std::string trimmed(shared::trim_white_space(prompt));
  if (trimmed.empty() || trimmed.size() > max_prompt_bytes) co_return std::unexpected(api_error(400, bad_prompt_text));
  // `tool` and `server` below point into this configuration, so it has to stay alive until the
  // run's input is built.
  GenConfig config = co_await read_gen_config(state);
  const std::optional<GenTool>& tool = tool_of_kind(config, kind);
  if (!tool)
    co_return std::unexpected(
        api_error(400, fmt::format("no {} generator is set up (Setup → Generators)", not_set_up_word(kind))));
  const GenServer* server = find_gen_server(config, tool->server);
  if (!server) co_return std::unexpected(api_error(400, server_missing_text));
  // The lambda reads `world` by reference, so this must come before `world` is moved into the job.
  auto style = co_await state.db.run([&](Database& db) { return get_setting(db, house_style_key(world)); });
  // The generation goes on without a house style the database won't give; the failure is heard.
  if (!style) log_failure(db_error(style.error()), "reading the house style");
  std::string composed = compose_prompt(trimmed, style && *style ? std::string_view(**style) : std::string_view());

  auto id = shared::random_id();
  // The system's random source failing is a fault, answered 400 as every job that won't start.
  if (!id) co_return std::unexpected(answered_with_status(api_error(500, id.error()), 400));
  GenJob job;
  job.id = std::move(*id);
  job.kind = kind;
  // The job keeps the prompt without the style, as people see it in the list; only the run gets
  // the composed text.
  job.prompt = trimmed;
  job.world = std::move(world);
  job.by = std::move(by);
  job.started = unix_now();
  job.state = job_running;
  // The job is admitted before the run starts, so even a run that ends at once finds its record. A
  // refusal returns here and nothing is launched. A copy goes into the list, as `job` is still
  // needed below.
  CO_TRY(admit_gen_job(gen_jobs(state), job));

  GenRunInput input{job.id, kind, *server, *tool, std::move(composed), generation_file_name(trimmed, kind)};
  auto executor = co_await boost::asio::this_coro::executor;
  // The run is detached and outlives this request, so it holds a shared pointer that keeps the
  // application state alive until it ends.
  boost::asio::co_spawn(executor, run_generation(state.shared_from_this(), std::move(input)), boost::asio::detached);
  co_return job;
}

// The span points at a table with static lifetime, so callers may keep it.
std::span<const GatedRoute> generation_routes() { return generation_route_table; }

}  // namespace kestu::server
