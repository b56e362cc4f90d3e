/*
 * Runs one generation job against a single deadline: it calls the generator's tool over MCP, takes
 * the file from the answer or downloads it, stores it and records the outcome. `run_generation`
 * sets the deadline and ends the job; `generate` does the steps and returns the first failure. The
 * store runs as a detached task, because blocking work can't be stopped halfway: the job waits for
 * it through a channel until the deadline and may leave it behind. The task therefore shares
 * ownership of what it uses.
 */
#include "server/generators/gen_run.hpp"

#include <atomic>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "assets/ingest.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/library_errors.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/test_limits.hpp"
#include "server/generators/extraction.hpp"
#include "server/generators/gen_jobs.hpp"
#include "server/generators/mcp_client.hpp"
#include "server/generators/sse_answer.hpp"
#include "server/mcp/fetch_limited.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds tool_call_limit{600};
// A step's own limit can run out just before the deadline, for example because the download's time
// is rounded down to whole milliseconds. Failures this close to the deadline count as too slow.
constexpr std::chrono::milliseconds deadline_slack{50};

constexpr std::string_view not_stored_text = "the generator's file couldn't be stored: ";

using StoreResult = ApiResult<assets::AssetMeta>;
using StoreChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StoreResult)>;

std::string_view kind_article(GenKind kind) { return kind == GenKind::image ? "an image" : "a .glb model"; }

// A model must be exactly a binary glTF, while an image may be of whichever image type the asset
// store recognises.
bool fits_kind(assets::MediaType type, GenKind kind) {
  if (kind == GenKind::model) return type == assets::MediaType::gltf_binary;
  return assets::media_type_string(type).starts_with("image/");
}

// Waits for the ingest permit and stores the file, as a task of its own: the permit travels
// into the blocking store and is given back when store_asset returns, so an upload never
// overlaps a store that is still running after the job gave up waiting.
asio::awaitable<void> store_with_permit(std::shared_ptr<AppState> state, std::shared_ptr<StoreChannel> channel,
                                        std::shared_ptr<std::atomic<bool>> abandoned, std::string bytes,
                                        std::string name) {
  // Waiting here can outlast the job. The flag is read once the permit is held, so a job that gave
  // up in the queue stores nothing; after that check the store runs to its end.
  AsyncMutex::Guard permit = co_await state->upload_permit.lock();
  if (*abandoned) co_return;
  // `bytes` and `name` are captured by reference, which holds because this coroutine's frame lives
  // until the pool has finished the call.
  StoreResult stored = co_await on_blocking_pool([&, permit = std::move(permit)]() mutable -> StoreResult {
    // Moved into a local so that the permit is released when this call returns, not whenever the
    // pool destroys the callable.
    AsyncMutex::Guard held = std::move(permit);
    try {
      // TRY returns from the function around it. The inner lambda catches that return, so the
      // error can get its prefix before it leaves.
      auto meta = [&]() -> StoreResult { return TRY(assets::store_asset(state->assets, bytes, name)); }();
      if (!meta) return std::unexpected(with_text_prefix(std::move(meta).error(), not_stored_text));
      return meta;
    } catch (const std::exception& error) {
      return std::unexpected(api_error(500, fmt::format("{}{}", not_stored_text, error.what())));
    }
  });
  // The channel has room for one result and gets just one, so sending needs no waiting receiver.
  // If the job has given up, the result is dropped with the channel.
  channel->try_send(boost::system::error_code{}, std::move(stored));
}

asio::awaitable<StoreResult> store_before(std::shared_ptr<AppState> state, std::string bytes, const std::string& name,
                                          Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<StoreChannel>(executor, 1);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor, store_with_permit(state, channel, abandoned, std::move(bytes), name), asio::detached);
  asio::steady_timer timer(executor, deadline);
  // The first to finish cancels the other. `as_tuple` turns error codes into values, so neither
  // wait throws, and index 1 means that the timer won.
  auto first = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    *abandoned = true;
    co_return std::unexpected(generator_failure(generation_too_slow_text));
  }
  // Index 0 is the channel's tuple of error code and result; the second element is what the store
  // returned.
  co_return std::move(std::get<1>(std::get<0>(first)));
}


// Steps of the run up to the stored asset; the caller records the outcome.
asio::awaitable<ApiResult<assets::AssetMeta>> generate(std::shared_ptr<AppState> state, const GenRunInput& input,
                                                       Clock::time_point deadline) {
  json::Value arguments = generation_arguments(input.tool, input.prompt);
  auto initialized = co_await mcp_client_initialize(input.server, deadline);
  McpClient client = CO_TRY(std::move(initialized));
  json::Value params{{"arguments", std::move(arguments)}, {"name", input.tool.tool}};
  auto called = co_await mcp_client_request(client, "tools/call", std::move(params), tool_call_limit);
  json::Value result = CO_TRY(std::move(called));

  GeneratedFile file = extract_generated_file(result, input.kind, input.server);
  result = json::Value();  // the answer may be large: only the file's bytes are kept
  std::string bytes;
  if (auto* failed = std::get_if<GeneratedFailure>(&file)) co_return std::unexpected(generator_failure(failed->message));
  if (auto* embedded = std::get_if<GeneratedBytes>(&file)) {
    bytes.assign(reinterpret_cast<const char*>(embedded->bytes.data()), embedded->bytes.size());
    embedded->bytes = {};
  } else {
    auto fetched = co_await fetch_limited(std::get<GeneratedUrl>(file).url, generated_link_policy(*state, input.server, deadline));
    if (!fetched) co_return std::unexpected(generator_failure(fetched.error()));
    bytes = std::move(*fetched);
  }
  // Taking an embedded file out of the answer doesn't wait on a timer, so the deadline is checked
  // here before a late file goes to the store.
  if (Clock::now() >= deadline) co_return std::unexpected(generator_failure(generation_too_slow_text));

  auto store_result = co_await store_before(state, std::move(bytes), input.file_name, deadline);
  assets::AssetMeta stored = CO_TRY(std::move(store_result));
  // The type compared is the one the store reports, so this check has to follow the storing.
  if (!fits_kind(stored.mime, input.kind))
    co_return std::unexpected(generator_failure(fmt::format(
        "the generator gave a {} file, not {}", assets::media_type_string(stored.mime), kind_article(input.kind))));
  co_return stored;
}

}  // namespace

FetchPolicy generated_link_policy(AppState& state, const GenServer& server, Clock::time_point deadline) {
  FetchPolicy policy = fetch_policy_in_effect(state);
  policy.trusted_origin = origin_of(server.url);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The smaller of the configured limit and the time left: with 10 s configured and 3 s left, the
  // download gets 3 s. Past the deadline the time left is negative, and the limit becomes 1 ms
  // rather than zero or less.
  policy.time_limit = std::max(std::chrono::milliseconds(1), std::min(policy.time_limit, left));
  return policy;
}

std::chrono::milliseconds generation_time_limit() {
  if (auto seconds = test_limit_from_environment("KESTU_TEST_GENERATION_SECONDS"))
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
  return std::chrono::seconds(600);
}

json::Value generation_arguments(const GenTool& tool, const std::string& prompt) {
  json::Value arguments = json::Value::object();
  // The extras go in first, so the prompt wins when an extra has the same name as `prompt_arg`.
  for (const auto& [name, value] : tool.extra) arguments[name] = value;
  arguments[tool.prompt_arg] = prompt;
  return arguments;
}

asio::awaitable<void> run_generation(std::shared_ptr<AppState> state, GenRunInput input) {
  Clock::time_point deadline = Clock::now() + generation_time_limit();
  ApiResult<assets::AssetMeta> generated;
  // An exception becomes an ordinary failure here, so that the job is still ended; otherwise it
  // would stay unfinished for whoever asks about it.
  try {
    generated = co_await generate(state, input, deadline);
  } catch (const std::exception& error) {
    generated = std::unexpected(api_error(500, error.what()));
  }
  if (generated) {
    finish_gen_job(gen_jobs(*state), input.job_id, std::move(*generated), unix_now());
    co_return;
  }
  // With a limit of 600 s, a failure at 599.96 s is reported as too slow, since 50 ms more reaches
  // the deadline. Just the message changes: a storage failure keeps its kind and is still logged
  // as one.
  ApiError failure = std::move(generated).error();
  // A step cut short by the deadline fails with the deadline's own text.
  if (Clock::now() + deadline_slack >= deadline) failure.message = generation_too_slow_text;
  // The generator failing is its own affair; the disk or the asset store failing is ours, logged
  // with its cause.
  if (failure.kind == ErrorKind::storage)
    log_failure(failure, "generation");
  else
    named_logger("kestu_server::generators", "kestu_server")->warn("generation failed: {}", failure.message);
  finish_gen_job(gen_jobs(*state), input.job_id, std::move(failure.message), unix_now());
}

}  // namespace kestu::server
