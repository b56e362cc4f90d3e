// The tool table: the catalogue agents list, word for word and in its order; every tool's gate,
// snapshot and world hold; and tools/call reaching each tool by its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "json/json.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/mcp/tool_table.hpp"
#include "server/world/test_world.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

// Built from the source directory, so the result does not depend on where the test is started.
const std::filesystem::path catalogue_file =
    std::filesystem::path(KESTU_SOURCE_DIR) / "src/server/mcp/testdata/tool_catalogue.json";

// Any change to what tools/list answers, a name, a text, an argument or the order, shows here.
TEST(ToolCatalogue, IsTheRecordedOneByteForByte) {
  const std::string recorded = test_support::read_file(catalogue_file);
  // An empty read stops here and names the path, instead of reporting the entire catalogue as a
  // difference.
  ASSERT_FALSE(recorded.empty()) << catalogue_file;
  // The recorded file ends with a newline that is added here to the written JSON; leaving it out
  // of a new recording fails the comparison.
  EXPECT_EQ(json::write_pretty(mcp_tool_list()) + "\n", recorded);
}

TEST(ToolTable, EachRowIsFoundByItsOwnNameAndDescribedUnderIt) {
  std::set<std::string_view> names;
  for (const ToolRow& row : mcp_tools()) {
    // insert() reports false for a name already in the set, so a double row shows here with its
    // name.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Addresses are compared, not contents: the lookup has to return this very row and not another
    // one of the same name.
    EXPECT_EQ(tool_row_named(row.name), &row) << row.name;
    EXPECT_EQ(row.describe(row.name)["name"], row.name);
  }
  // Near misses: no name at all, other case, a trailing space, and the beginning of two real
  // names.
  for (std::string_view other : {"", "World_info", "change_hp ", "generate"})
    EXPECT_EQ(tool_row_named(other), nullptr) << other;
}

TEST(ToolTable, GatesSnapshotsAndWorldHolds) {
  struct Expected {
    std::string_view name;
    std::string_view refusal;  // empty: anyone in the world may call it
    Snapshot snapshot;
    WorldHold hold;
  };
  constexpr Snapshot none = Snapshot::none;
  constexpr Snapshot first = Snapshot::before_call;
  constexpr WorldHold locked = WorldHold::whole_body;
  constexpr WorldHold own = WorldHold::by_the_body;
  // Written out by hand and in the table's order, so that a change to a gate, a snapshot or a hold
  // has to be made twice on purpose. The holds follow from each body's parameters, so changing a
  // signature can also show up here.
  const Expected expected[] = {
      {"world_info", "", none, own},
      {"search", "", none, own},
      {"read", "", none, own},
      {"create_entry", "", first, own},
      {"update_entry", "", first, own},
      {"create_document", "", first, own},
      {"update_document", "", first, own},
      {"delete_document", "", first, own},
      {"upload_asset", "only the GM can upload", none, own},
      {"set_image", "", first, own},
      {"scene_state", "", none, locked},
      {"chat", "", first, locked},
      {"roll", "", first, locked},
      {"place_token", "", first, locked},
      {"update_token", "", first, locked},
      {"combat", "", first, locked},
      {"change_hp", "", first, locked},
      {"generate_image", "only the GM can generate", none, own},
      {"generate_model", "only the GM can generate", none, own},
      {"generation_status", "only the GM can generate", none, own},
  };
  const std::span<const ToolRow> rows = mcp_tools();
  // Must stop the test on a difference, since the loop below runs over the rows and uses the same
  // index into `expected`.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ToolRow& row = rows[i];
    const Expected& want = expected[i];
    EXPECT_EQ(row.name, want.name);
    // The one text states two things: an empty refusal expects an open gate, any other expects one
    // for GMs and assistants only.
    EXPECT_EQ(row.gate.gm_level_only, !want.refusal.empty()) << row.name;
    EXPECT_EQ(row.gate.refusal, want.refusal) << row.name;
    EXPECT_EQ(row.snapshot, want.snapshot) << row.name;
    EXPECT_EQ(row.hold, want.hold) << row.name;
  }
}

TEST(ToolTable, GatesLetGmsAndAssistantsThrough) {
  // The upload gate is tried with the two roles it admits and the generation gate with two it
  // turns away, while the open gate is tried with all four.
  for (Role role : {Role::gm, Role::assistant_gm}) {
    EXPECT_EQ(gate_refusal(upload_gate, SessionUser{"u", "U", role}), std::nullopt);
    EXPECT_EQ(gate_refusal(anyone_in_the_world, SessionUser{"u", "U", role}), std::nullopt);
  }
  for (Role role : {Role::player, Role::observer}) {
    EXPECT_EQ(gate_refusal(generation_gate, SessionUser{"u", "U", role}), "only the GM can generate");
    EXPECT_EQ(gate_refusal(anyone_in_the_world, SessionUser{"u", "U", role}), std::nullopt);
  }
}

// tools/call with no arguments, as the GM of a fresh world: each tool answers with its own
// first check, so a name that reached another tool's body would show.
struct ToolCallsByName : testing::AccountsFixture {
  std::string gm_id;
  // The kinds in the order their jobs were started. generate_image and generate_model refuse
  // missing arguments in the same words, so only this list tells the two bodies apart.
  std::vector<GenerationKind> started;

  void SetUp() override {
    AccountsFixture::SetUp();
    gm_id = add_user("Gemma");
    add_world(gm_id);
  }

  // Folds both outcomes into one string, the written JSON or the failure sentence, so that a test
  // can compare either kind directly. `started` keeps growing from one call to the next.
  std::string answer_to(std::string_view tool, std::string_view args) {
    GenerationFunctions generators;
    generators.start = [this](AppState&, std::string_view world, std::string_view, GenerationKind kind,
                              std::string_view prompt)
        -> boost::asio::awaitable<ApiResult<GenerationJob>> {
      started.push_back(kind);
      co_return GenerationJob{"j", std::string(world), std::string(prompt), "failed", "stopped", std::nullopt};
    };
    // Knows no job at all, so a generation that was started is afterwards answered with "no such
    // job", whatever start returned.
    generators.status = [](AppState&, std::string_view) { return std::optional<GenerationJob>(); };
    KeyUser key_user{AccessKey{.id = testing::id16("key"), .user_id = gm_id, .name = "agent", .created = 0}, "Gemma"};
    auto outcome = testing::run(call_tool(tool, testing::parse_json(args), *state, key_user, generators));
    return outcome ? json::write(*outcome) : outcome.error().message;
  }
};

TEST_F(ToolCallsByName, EachNameRunsItsOwnTool) {
  // Each sentence comes from the tool's own check of its arguments, except for scene_state: it
  // needs none, and fails because the fresh world has no scenes.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"read", "id is required"},
      {"create_entry", "name is required"},
      {"update_entry", "id is required"},
      {"create_document", "kind is required"},
      {"update_document", "id is required"},
      {"delete_document", "id is required"},
      {"upload_asset", "filename is required"},
      {"set_image", "id is required"},
      {"scene_state", "there are no scenes you can see"},
      {"chat", "text is required"},
      {"roll", "formula is required"},
      {"place_token", "actor is required"},
      {"update_token", "id is required"},
      {"combat", "action is required"},
      {"change_hp", "target is required"},
      {"generate_image", "prompt is required"},
      {"generate_model", "prompt is required"},
      {"generation_status", "job is required"},
  };
  for (const auto& [tool, failure] : failures) EXPECT_EQ(answer_to(tool, "{}"), failure) << tool;

  // These two do not fail on a fresh world, so they are known by the form of their answers. Only a
  // piece of the world_info answer is compared, with its members in the order they are written.
  EXPECT_NE(answer_to("world_info", "{}").find(R"("you":{"gm":true,"name":"Gemma")"), std::string::npos);
  EXPECT_EQ(answer_to("search", R"({"query":"nothing of that name"})"), R"({"more":0,"results":[]})");

  // The refusal comes after the start, from the look at the job, so by then the kind has been
  // recorded.
  EXPECT_EQ(answer_to("generate_model", R"({"prompt":"a gargoyle","wait_seconds":0})"), "no such job");
  EXPECT_EQ(answer_to("generate_image", R"({"prompt":"a smith","wait_seconds":0})"), "no such job");
  // Exactly two starts, in call order: the calls with empty arguments above added none, as a
  // missing prompt is refused before the generator is asked.
  EXPECT_EQ(started, (std::vector<GenerationKind>{GenerationKind::model, GenerationKind::image}));
}

}  // namespace
}  // namespace kestu::server
