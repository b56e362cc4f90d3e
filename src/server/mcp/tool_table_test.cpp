// The tool catalogue as agents list it, word for word and in its order.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

const std::filesystem::path catalogue_file =
    std::filesystem::path(KESTU_SOURCE_DIR) / "src/server/mcp/testdata/tool_catalogue.json";

// Any change to what tools/list answers, a name, a text, an argument or the order, shows here.
TEST(ToolCatalogue, IsTheRecordedOneByteForByte) {
  const std::string recorded = test_support::read_file(catalogue_file);
  ASSERT_FALSE(recorded.empty()) << catalogue_file;
  EXPECT_EQ(json::write_pretty(mcp_tool_list()) + "\n", recorded);
}

}  // namespace
}  // namespace kestu::server
