// Where the generation tools reach the asset generators. Until the generators are written,
// starting a job answers "not built yet" and no job is ever found.

#include "server/mcp/tool_dispatch.hpp"

namespace kestu::server {

const GenerationFunctions& server_generation_functions() {
  static const GenerationFunctions functions{
      [](AppState&, std::string_view, std::string_view, GenerationKind,
         std::string_view) -> std::expected<GenerationJob, std::string> {
        return std::unexpected(std::string(tool_not_built_text));
      },
      [](AppState&, std::string_view) -> std::optional<GenerationJob> { return std::nullopt; },
  };
  return functions;
}

}  // namespace kestu::server
