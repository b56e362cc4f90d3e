// The shapes of tool results and errors on /mcp, and the batch ids of AI changes.
#include <gtest/gtest.h>

#include "server/mcp/mcp_endpoint.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::parse_json;

// Text goes into content as it stands, while the array and the object are written there as
// indented JSON. The structuredContent member keeps an object as it is and wraps text or an array
// under result. Comparing written text also fixes the member order: the object given with b before
// a comes out with a first. The failures carry isError true and no structuredContent.
TEST(ToolCallResult, TextArraysObjectsAndFailures) {
  struct Case {
    ToolOutcome outcome;
    std::string result;
  };
  const Case cases[] = {
      {json::Value("plain text"),
       R"({"content":[{"text":"plain text","type":"text"}],"isError":false,"structuredContent":{"result":"plain text"}})"},
      {parse_json("[1,2]"),
       R"({"content":[{"text":"[\n  1,\n  2\n]","type":"text"}],"isError":false,"structuredContent":{"result":[1,2]}})"},
      {parse_json(R"({"b":1,"a":2})"),
       R"({"content":[{"text":"{\n  \"a\": 2,\n  \"b\": 1\n}","type":"text"}],"isError":false,"structuredContent":{"a":2,"b":1}})"},
      {tool_refusal("no tool x"), R"({"content":[{"text":"no tool x","type":"text"}],"isError":true})"},
      // A storage failure reads as its message alone: its cause is for the log.
      {std::unexpected(storage_failure(500, "batch not stored: disk I/O error", "database failure: disk I/O error (code 10)")),
       R"({"content":[{"text":"batch not stored: disk I/O error","type":"text"}],"isError":true})"},
  };
  for (const Case& test : cases) EXPECT_EQ(json::write(tool_call_result(test.outcome)), test.result);
}

TEST(RpcError, HasNoDataMember) {
  EXPECT_EQ(json::write(rpc_error(nullptr, rpc_parse_error, "not JSON: x")),
            R"({"error":{"code":-32700,"message":"not JSON: x"},"id":null,"jsonrpc":"2.0"})");
}

TEST(AiBatchId, TheKeysPrefixThenAFreshId) {
  AccessKey key{testing::id16("key"), "u", "agent", 0, std::nullopt};
  std::string first = ai_batch_id(key).value();
  std::string second = ai_batch_id(key).value();
  // The 37 characters are 4 for the mcp: prefix, 16 for the key's id and 1 for the colon, which
  // makes 21, then 16 for the fresh part. Two ids of one key agree up to there and differ after
  // it.
  EXPECT_EQ(first.size(), 37u);
  EXPECT_EQ(first.substr(0, 21), "mcp:" + testing::id16("key") + ":");
  EXPECT_EQ(second.substr(0, 21), first.substr(0, 21));
  EXPECT_NE(first.substr(21), second.substr(21));
}

}  // namespace
}  // namespace kestu::server
