#pragma once
// Generation requests: start_generation (the one creator of jobs, for GMs and AI agents), the
// result's file name, the house style, and the GM's routes under /api/generate.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/accounts/gated_route.hpp"
#include "server/generators/gen_jobs_state.hpp"

namespace kestu::server {

inline constexpr std::size_t max_prompt_bytes = 4000;
inline constexpr std::size_t max_house_style_bytes = 1000;
inline constexpr std::string_view bad_prompt_text = "a prompt must be 1–4000 characters";
inline constexpr std::string_view style_too_long_text = "the house style is limited to 1000 characters";
inline constexpr std::string_view server_missing_text = "the generator's server is missing";
inline constexpr std::string_view no_such_job_answer_text = "no such job";
inline constexpr std::string_view house_style_key_prefix = "generate_style:";

// Checks the prompt and the configuration, records a running job and starts its run; answers
// the new job or the failure, always answered 400.
boost::asio::awaitable<ApiResult<GenJob>> start_generation(AppState& state, std::string world, std::string by,
                                                           GenKind kind, std::string prompt);

// Up to six words of the prompt, lower-cased, joined by "-", then ".png" or ".glb".
std::string generation_file_name(std::string_view prompt, GenKind kind);

// The prompt sent to the generator: the prompt, then ". " and the style when there is one.
std::string compose_prompt(std::string_view trimmed_prompt, std::string_view style);

std::span<const GatedRoute> generation_routes();

}  // namespace kestu::server
