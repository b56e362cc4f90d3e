#pragma once
// The tool catalogue that /mcp answers to tools/list: the same for every key, user and role.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kestu::server {

// {name, title, description, inputSchema, annotations}; destructiveHint and openWorldHint
// follow from the name.
json::Value tool_descriptor(std::string_view name, std::string_view title, std::string_view description,
                            json::Value properties, const std::vector<std::string_view>& required, bool read_only);

// The argument descriptors every tool's list is built from, so all read alike:
// {"type": type} with its "description" when given.
json::Value typed_param(std::string_view type, std::optional<std::string_view> description = std::nullopt);
// {"type": "string", "description": text}
json::Value string_param(std::string_view description);
// A string that is one of `words`, with its "description" when given.
json::Value choice_param(std::initializer_list<std::string_view> words, std::optional<std::string_view> description);

// The world tools, the table tools, then the generation tools.
json::Value mcp_tool_list();

// The table tools' descriptors, in their fixed order (table_tools.cpp).
std::vector<json::Value> table_tool_list();

}  // namespace kestu::server
