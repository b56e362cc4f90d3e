#pragma once
// The tool catalogue that /mcp answers to tools/list: the same for every key, user and role.
// It is the descriptors of the rows of the tool table (tool_table.cpp), in the table's order.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kestu::server {

// What a tool may do, as its annotations tell an agent: readOnlyHint for `reads`,
// destructiveHint for `deletes`, openWorldHint for `fetches` (it reaches addresses outside).
enum class ToolEffect { reads, writes, deletes, fetches };

// {name, title, description, inputSchema, annotations}
json::Value tool_descriptor(std::string_view name, std::string_view title, std::string_view description,
                            json::Value properties, const std::vector<std::string_view>& required, ToolEffect effect);

// The argument descriptors every tool's list is built from, so all read alike:
// {"type": type} with its "description" when given.
json::Value typed_param(std::string_view type, std::optional<std::string_view> description = std::nullopt);
// {"type": "string", "description": text}
json::Value string_param(std::string_view description);
// A string that is one of `words`, with its "description" when given.
json::Value choice_param(std::initializer_list<std::string_view> words, std::optional<std::string_view> description);

// Each tool's descriptor under the name its row gives it.
// The world tools (tool_catalogue.cpp).
json::Value world_info_descriptor(std::string_view name);
json::Value search_descriptor(std::string_view name);
json::Value read_descriptor(std::string_view name);
json::Value create_entry_descriptor(std::string_view name);
json::Value update_entry_descriptor(std::string_view name);
json::Value create_document_descriptor(std::string_view name);
json::Value update_document_descriptor(std::string_view name);
json::Value delete_document_descriptor(std::string_view name);
json::Value upload_asset_descriptor(std::string_view name);
json::Value set_image_descriptor(std::string_view name);
// The table tools (table_tools.cpp).
json::Value scene_state_descriptor(std::string_view name);
json::Value chat_descriptor(std::string_view name);
json::Value roll_descriptor(std::string_view name);
json::Value place_token_descriptor(std::string_view name);
json::Value update_token_descriptor(std::string_view name);
json::Value combat_descriptor(std::string_view name);
json::Value change_hp_descriptor(std::string_view name);
// The generation tools (tool_catalogue.cpp).
json::Value generate_image_descriptor(std::string_view name);
json::Value generate_model_descriptor(std::string_view name);
json::Value generation_status_descriptor(std::string_view name);

// Every tool's descriptor, in the table's order: the world tools, the table tools, then the
// generation tools.
json::Value mcp_tool_list();

}  // namespace kestu::server
