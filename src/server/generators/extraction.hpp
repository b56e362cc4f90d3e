#pragma once
// Finding the generated file in a generator tool's result: embedded image content, an embedded
// resource, an address of a content item, or a link or data address in the texts. Reads only.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "server/generators/gen_config.hpp"
#include "server/generators/gen_jobs_state.hpp"

namespace kestu::server {

inline constexpr std::uint64_t max_generated_file_bytes = 67'108'864;

struct GeneratedBytes {
  std::vector<std::uint8_t> bytes;
};
struct GeneratedUrl {
  std::string url;
};
struct GeneratedFailure {
  std::string message;
};
using GeneratedFile = std::variant<GeneratedBytes, GeneratedUrl, GeneratedFailure>;

// A failure quotes the result's texts with the server's header value hidden in them.
GeneratedFile extract_generated_file(const json::Value& result, GenKind kind, const GenServer& server);

// Appends every string inside `value`, depth first, object members in ascending byte order.
void collect_json_strings(const json::Value& value, std::vector<std::string>& out);

}  // namespace kestu::server
