/*
 * Checks what an agent is told about the table tools: their order, required arguments, hints and
 * wording. The descriptors are built from the rows of the tool table, as a client would receive
 * them, and compared field by field or as compact JSON. Tools are picked by index in two of the
 * tests, so moving a row in the table breaks them even when no text changed.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/mcp/tool_table.hpp"

namespace kestu::server {
namespace {

// The table tools' descriptors, as tools/list gives them: the rows whose body runs under the
// world lock, in the table's order.
std::vector<json::Value> table_tool_list() {
  std::vector<json::Value> list;
  for (const ToolRow& tool : mcp_tools())
    if (tool.hold == WorldHold::whole_body) list.push_back(tool.describe(tool.name));
  return list;
}

// A second copy of the sentence on purpose: a change of the wording in table_tools.cpp has to be
// repeated here to pass.
constexpr std::string_view placement =
    "Where: col and row (the top-left grid cell, from 0), or x and y (scene units, the token's centre).";

TEST(TableToolList, NamesRequiredArgumentsAndHints) {
  const std::vector<json::Value> tools = table_tool_list();
  // An empty second text stands for a tool without required arguments.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"scene_state", ""}, {"chat", "text"},    {"roll", "formula"},   {"place_token", "actor"},
      {"update_token", "id"}, {"combat", "action"}, {"change_hp", "target"},
  };
  // Must end the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(tools.size(), std::size(expected));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json::Value& tool = tools[i];
    const auto& [name, required] = expected[i];
    EXPECT_EQ(tool["name"], name);
    const json::Value& schema = tool["inputSchema"];
    EXPECT_EQ(json::write(schema["required"]), required.empty() ? "[]" : "[\"" + std::string(required) + "\"]");
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], name == "scene_state") << name;
    EXPECT_EQ(tool["annotations"]["destructiveHint"], false) << name;
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false) << name;
    // Every argument a body reads is declared with its type.
    for (const auto& [argument, form] : schema["properties"].items()) EXPECT_TRUE(form.contains("type")) << argument;
  }
}

// Index 2 is roll, 3 place_token, 4 update_token, 5 combat and 6 change_hp, in the order fixed by
// the test above.
TEST(TableToolList, TextsWordForWord) {
  const std::vector<json::Value> tools = table_tool_list();
  const json::Value& place = tools[3];
  const json::Value& update = tools[4];
  EXPECT_EQ(place["description"],
            std::string("Put a token of an actor on a scene (its prototype token: art, size, model, disposition). ") +
                std::string(placement) + " Returns its id.");
  // The position found must equal the length of the opening sentence, 33, so the shared sentence
  // follows it directly and the text on steps comes straight after.
  EXPECT_EQ(update["description"].get<std::string>().find(std::string(" ") + std::string(placement) + " Or move"),
            std::string("Move, turn, hide or show a token.").size());
  EXPECT_EQ(json::write(update["inputSchema"]["properties"]["hidden"]), R"({"type":"boolean"})");
  EXPECT_EQ(json::write(place["inputSchema"]["properties"]["hidden"]),
            R"({"description":"Hidden from players (GM).","type":"boolean"})");
  EXPECT_EQ(json::write(update["inputSchema"]["properties"]["dcol"]), R"({"type":"number"})");
  EXPECT_EQ(json::write(tools[6]["inputSchema"]["properties"]["amount"]), R"({"type":"number"})");
  // An argument declared without a description has no such key at all, not an empty one.
  EXPECT_EQ(json::write(tools[5]["inputSchema"]["properties"]["action"]),
            R"({"enum":["start","add","remove","initiative","next","previous","defeated","end"],"type":"string"})");
  EXPECT_EQ(json::write(tools[5]["inputSchema"]["properties"]["tokens"]),
            R"({"description":"Token ids.","items":{"type":"string"},"type":"array"})");
  // The modes must be the same for both tools, while their explanations must differ.
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["mode"]["enum"], tools[5]["inputSchema"]["properties"]["mode"]["enum"]);
  EXPECT_NE(tools[2]["inputSchema"]["properties"]["mode"]["description"],
            tools[5]["inputSchema"]["properties"]["mode"]["description"]);
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["formula"]["description"],
            "Dice formula: 1d20+5, 2d6+3, 4d6kh3, 1d20+2d4-1\u2026");
  EXPECT_EQ(json::write(update["inputSchema"]["properties"]["elevation"]),
            "{\"description\":\"In the game's units (feet\u2026).\",\"type\":\"number\"}");
  // Written with the members of every object in key order.
  EXPECT_EQ(json::write(tools[0]).substr(0, 16), R"({"annotations":{)");
}

// The seven table tools take the indexes 10 to 16, so the first one, one in the middle, the last
// one and the tool after it are enough to fix their place.
TEST(McpToolList, TableToolsSitBetweenWorldAndGenerationTools) {
  const json::Value list = mcp_tool_list();
  ASSERT_EQ(list.size(), 20u);
  const std::string_view table[] = {"scene_state", "place_token"};
  EXPECT_EQ(list[10]["name"], table[0]);
  EXPECT_EQ(list[13]["name"], table[1]);
  EXPECT_EQ(list[16]["name"], "change_hp");
  EXPECT_EQ(list[17]["name"], "generate_image");
}

}  // namespace
}  // namespace kestu::server
