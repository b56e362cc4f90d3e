// The dispatcher's own argument handling and the generation tools' wait loop, with stand-in
// generators on a real application state and running world.
#include <gtest/gtest.h>

#include <atomic>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/mcp/access_key_rows.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

// The failure sentence of an outcome, or "" when it succeeded.
template <class T>
std::string failure_of(const ApiResult<T>& outcome) {
  return outcome ? std::string() : outcome.error().message;
}

using testing::parse_json;

TEST(GenerationWaitSeconds, WholeNonNegativeNumbersCappedElseTheDefault) {
  // Every row is read with a default of 90, so 90 marks an argument that was passed over and 240
  // one that was cut. 1000 becomes 240, while -5 is not raised to 0 but falls back. 30.0 and 1e2
  // are whole in value yet written as floating point, so they fall back like 1.5. Arguments that
  // are an array count as having no wait_seconds.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"{}", 90},
      {R"({"wait_seconds":0})", 0},
      {R"({"wait_seconds":12})", 12},
      {R"({"wait_seconds":240})", 240},
      {R"({"wait_seconds":1000})", 240},
      {R"({"wait_seconds":"30"})", 90},
      {R"({"wait_seconds":-5})", 90},
      {R"({"wait_seconds":1.5})", 90},
      {R"({"wait_seconds":30.0})", 90},
      {R"({"wait_seconds":1e2})", 90},
      {R"({"wait_seconds":null})", 90},
      {"[]", 90},
  };
  for (const auto& [args, seconds] : cases) EXPECT_EQ(generation_wait_seconds(parse_json(args), 90), seconds) << args;
}

TEST(RequiredStrArg, OnlyANonEmptyString) {
  EXPECT_EQ(required_str_arg(parse_json(R"({"id":"a"})"), "id").value_or(""), "a");
  // Absent, null, a number, an object and an empty string all give the one sentence, made from the
  // key. The last row is an array that holds the key's name as an element, which is not a member
  // of that name.
  for (const char* args : {"{}", R"({"id":null})", R"({"id":3})", R"({"id":{}})", R"({"id":""})", R"(["id"])"})
    EXPECT_EQ(failure_of(required_str_arg(parse_json(args), "id")), "id is required") << args;
}

TEST(PrepareDocumentUpdate, PatchAndOwnershipRules) {
  struct Case {
    std::string args;
    std::string failure;  // empty: prepared
    std::string patch;
    bool ownership = false;
  };
  // The first two rows carry a usable patch, so their failure shows the id being required on its
  // own. A patch that is empty or not an object counts as none: beside a readable ownership it is
  // prepared as {}, and alone it is refused. A null inside the patch is kept, so {"a":null} is a
  // patch with content.
  const Case cases[] = {
      {R"({"patch":{"a":1}})", "id is required", "", false},
      {R"({"id":"","patch":{"a":1}})", "id is required", "", false},
      {R"({"id":"d","patch":{}})", "give a patch or an ownership", "", false},
      {R"({"id":"d","patch":"text","ownership":null})", "give a patch or an ownership", "", false},
      {R"({"id":"d","patch":[1]})", "give a patch or an ownership", "", false},
      {R"({"id":"d"})", "give a patch or an ownership", "", false},
      {R"({"id":"d","patch":{"a":1}})", "", R"({"a":1})", false},
      {R"({"id":"d","patch":"text","ownership":{"default":"observer"}})", "", "{}", true},
      {R"({"id":"d","patch":{"a":null},"ownership":{"default":"owner","users":{"u":"none"}}})", "", R"({"a":null})",
       true},
  };
  for (const Case& test : cases) {
    auto update = prepare_document_update(parse_json(test.args));
    // A refused case holds no update, so the loop goes on before anything below looks into one.
    if (!test.failure.empty()) {
      EXPECT_EQ(failure_of(update), test.failure) << test.args;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, which is when there is an
    // error to read. A failure also leaves the test, so the lines below have a value to look at.
    ASSERT_TRUE(update) << test.args << update.error().message;
    EXPECT_EQ(update->id, "d");
    EXPECT_EQ(update->patch, parse_json(test.patch)) << test.args;
    EXPECT_EQ(update->ownership.has_value(), test.ownership) << test.args;
  }
  // An ownership that is present but unreadable is a failure of its own, not treated as a missing
  // one; the sentence's start is pinned here and its remainder left open.
  auto unreadable = prepare_document_update(parse_json(R"({"id":"d","ownership":{"default":"boss"}})"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("ownership: ")) << unreadable.error().message;
}

// Generators that keep their jobs in memory; a job stays running for `running_looks` looks.
struct StandInGenerators {
  std::vector<GenerationJob> jobs;
  std::vector<std::string> authors;
  // With 3, looks one to three answer "running" and the fourth is the first to answer with
  // final_state.
  int running_looks = 0;
  // Counted over all jobs together, and only when the id is found; a test that wants a second wait
  // sets it back to 0.
  std::atomic<int> looks{0};
  std::string final_state = "done";

  // The functions capture this object, so it must outlive them. Each set made here works on the
  // same jobs and counters, which is how a job started in one call is found in the next.
  GenerationFunctions functions() {
    GenerationFunctions functions;
    functions.start = [this](AppState&, std::string_view world, std::string_view author, GenerationKind,
                             std::string_view prompt) -> boost::asio::awaitable<ApiResult<GenerationJob>> {
      // Refused before anything is recorded, so this prompt leaves neither an author nor a job
      // behind and does not use up an id.
      if (prompt == "refuse") co_return tool_refusal("no image generator is set up");
      authors.emplace_back(author);
      // The id is made from the size before the push, so the first job is job0.
      jobs.push_back(GenerationJob{"job" + std::to_string(jobs.size()), std::string(world), std::string(prompt),
                                   "running", std::nullopt, std::nullopt});
      co_return jobs.back();
    };
    functions.status = [this](AppState&, std::string_view id) -> std::optional<GenerationJob> {
      // The loop variable is a copy: the end of a job is written into the answer, and the stored
      // job stays "running". The same job can therefore be looked at again with another
      // final_state.
      for (GenerationJob job : jobs)
        if (job.id == id) {
          // The increment stands first in the condition, so each look at a found job is counted,
          // whatever its state.
          if (++looks > running_looks && job.state == "running") {
            job.state = final_state;
            if (final_state == "done") job.asset = "asset:" + std::string(64, 'a') + ".png";
            if (final_state == "failed") job.error = "the generator said no";
          }
          return job;
        }
      return std::nullopt;
    };
    // A short pause lets the loop look many times within the one second that the longest waiting
    // test spends.
    functions.pause = std::chrono::milliseconds(1);
    return functions;
  }
};

struct GenerationTools : testing::AccountsFixture {
  std::string gm_id, helper_id, world;
  StandInGenerators generators;

  // The base fixture is set up first, since the users and the world are added to what it prepares.
  // Hal starts as a player, so the generation gate refuses him until a test raises his role.
  void SetUp() override {
    AccountsFixture::SetUp();
    gm_id = add_user("Gemma");
    helper_id = add_user("Hal");
    world = add_world(gm_id);
    set_role(world, helper_id, Role::player);
  }

  // An empty user_id means the GM. Each call goes through the whole of call_tool with a fresh key,
  // while jobs, authors and looks carry over in `generators`.
  ToolOutcome call(std::string_view tool, std::string_view args, const std::string& user_id = {}) {
    const std::string& id = user_id.empty() ? gm_id : user_id;
    KeyUser key_user{AccessKey{.id = testing::id16("key"), .user_id = id, .name = "agent", .created = 0},
                     id == gm_id ? "Gemma" : "Hal"};
    // A named local, so that the functions live until run() has finished the coroutine that uses
    // them.
    GenerationFunctions functions = generators.functions();
    return testing::run(call_tool(tool, parse_json(args), *state, key_user, functions));
  }
};

TEST_F(GenerationTools, AWaitOfZeroAnswersAtOnceWithTheNote) {
  generators.running_looks = 1000;
  auto answer = call("generate_image", R"({"prompt":"a dwarf smith","wait_seconds":0})");
  ASSERT_TRUE(answer) << answer.error().message;
  // The whole answer is compared, so a running job must come without an asset or error member.
  EXPECT_EQ(*answer, parse_json(R"({"job":"job0","state":"running","prompt":"a dwarf smith",
                                    "note":"still running: call generation_status with this job"})"));
  // A wait of zero still takes one look at the job after starting it.
  EXPECT_EQ(generators.looks.load(), 1);
  EXPECT_EQ(generators.authors, std::vector<std::string>{"Gemma via agent"});
}

TEST_F(GenerationTools, TheLoopLooksUntilTheJobEnds) {
  generators.running_looks = 3;
  // The wait is cut to 240 seconds, but the job's end closes the loop long before: three running
  // looks and a fourth that finds it done.
  auto done = call("generate_model", R"({"prompt":"a gargoyle","wait_seconds":1000})");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "done");
  EXPECT_EQ((*done)["asset"], "asset:" + std::string(64, 'a') + ".png");
  EXPECT_EQ(generators.looks.load(), 4);

  // job0 is still stored as running, so the same job can now end the other way. Without the reset
  // of the counter the first look would already find the end, and no waiting would be tried.
  generators.final_state = "failed";
  generators.looks = 0;
  auto failed = call("generation_status", R"({"job":"job0","wait_seconds":"30"})");
  // A failed generation is a successful call: the generator's words arrive in the answer's error
  // member, not as a refusal.
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ((*failed)["error"], "the generator said no");
}

TEST_F(GenerationTools, ARunningJobIsAnsweredWhenTheWaitRunsOut) {
  // Far more looks than fit into one second with a pause of a millisecond, so only the wait can
  // end the loop.
  generators.running_looks = 1 << 30;
  auto started = std::chrono::steady_clock::now();
  auto answer = call("generate_image", R"({"prompt":"a dwarf smith","wait_seconds":1})");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["state"], "running");
  EXPECT_TRUE(answer->contains("note"));
  // Only a lower bound is checked, so a slow machine cannot fail the test; the count of looks
  // shows that the second was spent looking, not in one long sleep.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_GT(generators.looks.load(), 2);
}

TEST_F(GenerationTools, RefusalsAndOtherWorldsJobs) {
  // No job exists yet, and still the player hears of the gate and not of a missing job: the gate
  // comes before the arguments are acted on.
  EXPECT_EQ(failure_of(call("generation_status", R"({"job":"job0"})", helper_id)), "only the GM can generate");
  EXPECT_EQ(failure_of(call("generate_image", R"({"prompt":"x"})", helper_id)), "only the GM can generate");
  EXPECT_EQ(failure_of(call("generate_image", "{}")), "prompt is required");
  EXPECT_EQ(failure_of(call("generation_status", "{}")), "job is required");
  EXPECT_EQ(failure_of(call("generate_image", R"({"prompt":"refuse"})")), "no image generator is set up");
  EXPECT_EQ(failure_of(call("generation_status", R"({"job":"nope","wait_seconds":0})")), "no such job");

  set_role(world, helper_id, Role::assistant_gm);
  // The refused calls above stored nothing, so this is job0, the one asked for below from the
  // other world.
  ASSERT_TRUE(call("generate_image", R"({"prompt":"x","wait_seconds":0})", helper_id));
  EXPECT_EQ(generators.authors.back(), "Hal via agent");
  // The same job seen from another running world.
  add_world(gm_id, "Marsh");
  EXPECT_EQ(failure_of(call("generation_status", R"({"job":"job0","wait_seconds":0})")), "no such job");
}

TEST_F(GenerationTools, UnknownNamesAndMissingWorlds) {
  EXPECT_EQ(failure_of(call("x", "{}")), "no tool x");
  EXPECT_EQ(failure_of(call("World_info", "{}")), "no tool World_info");
  ASSERT_TRUE(testing::run(stop_world(*state)));
  // The same unknown name now gets another sentence: whether a world runs is settled before the
  // name is looked up.
  EXPECT_EQ(failure_of(call("x", "{}")), "no game is running in Kestu: the GM must launch the world first");
  add_world(gm_id, "Marsh");
  // Hal was given a role in the first world only. The empty arguments would be refused too, so
  // this also shows membership being checked ahead of them.
  EXPECT_EQ(failure_of(call("read", "{}", helper_id)), "your account isn't a member of the running world");
}

}  // namespace
}  // namespace kestu::server
