#pragma once
// One generation job from start to finish: call the tool, find the file in its answer,
// download it when the answer only links to it, store it as an asset and end the job.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/generators/gen_config.hpp"
#include "server/mcp/fetch_limited.hpp"

namespace kestu::server {

struct AppState;

inline constexpr std::string_view generation_too_slow_text = "the generator took longer than 10 minutes";

struct GenRunInput {
  std::string job_id;
  GenKind kind = GenKind::image;
  GenServer server;  // copies taken when the job started
  GenTool tool;
  std::string prompt;  // with the house style
  std::string file_name;
};

// How a generated file given as a link is downloaded within the job's deadline: the generator's
// own origin may be on a private network (the administrator chose it); other private addresses
// follow the settings file's `fetch_private_addresses`.
FetchPolicy generated_link_policy(AppState& state, const GenServer& server,
                                  std::chrono::steady_clock::time_point deadline);

// The whole job's time limit: ten minutes (a test may shorten it with the environment
// variable KESTU_TEST_GENERATION_SECONDS).
std::chrono::milliseconds generation_time_limit();

// The tool's arguments: "extra" with the prompt set under "prompt_arg".
json::Value generation_arguments(const GenTool& tool, const std::string& prompt);

boost::asio::awaitable<void> run_generation(std::shared_ptr<AppState> state, GenRunInput input);

}  // namespace kestu::server
