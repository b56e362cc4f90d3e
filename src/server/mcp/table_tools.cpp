// The play tools of the table: their catalogue entries and bodies are written with the table
// tools; until then the catalogue lists none of them and a call answers "not built yet".

#include "server/mcp/tool_catalogue.hpp"

namespace kestu::server {

std::vector<json::Value> table_tool_list() { return {}; }

}  // namespace kestu::server
