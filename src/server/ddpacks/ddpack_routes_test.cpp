// The Dungeondraft routes on a real application state in a temporary folder: real pack files
// written in the PCK layout, uploaded, listed, searched, served, used and deleted.
#include "server/ddpacks/ddpack_routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/core/url_path.hpp"
#include "server/ddpacks/packs.hpp"
#include "server/ddpacks/pck_test_writer.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::PckFile;

struct DdpackRoutes : testing::AccountsFixture {
  std::string admin, gm, player, assistant, world;

  void SetUp() override {
    AccountsFixture::SetUp();
    admin = add_user("Admin", true);
    gm = add_user("Gamemaster");
    player = add_user("Player");
    assistant = add_user("Helper");
    world = add_world(gm);
    set_role(world, player, Role::player);
    set_role(world, assistant, Role::assistant_gm);
    set_role(world, admin, Role::gm);
  }

  http::Response call(std::string_view user, std::string method, std::string target,
                      std::optional<std::string> body = std::nullopt, bool json = false,
                      std::optional<std::string> if_none_match = std::nullopt) {
    http::Request request = signed_in(user, std::move(method));
    testing::set_target(request, std::move(target));
    if (json) request.headers.add("Content-Type", "application/json");
    if (if_none_match) request.headers.add("If-None-Match", *if_none_match);
    if (body) {
      request.body_source = [body](std::optional<std::uint64_t>)
          -> boost::asio::awaitable<std::expected<std::string, http::BodyReadError>> { co_return *body; };
    }
    http::Router router;
    add_routes(router, ddpack_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  static std::string forest_pack(int pictures) {
    std::vector<PckFile> files{{"res://packs/forest.json", R"({"id":"forest","name":"Forest/Swamp","author":"Ann"})"}};
    for (int i = 0; i < pictures; ++i)
      files.push_back({"res://packs/forest/textures/trees/Oak " + std::to_string(i) + ".png",
                       testing::png_bytes(std::to_string(i))});
    files.push_back({"res://packs/forest/textures/rock.webp", testing::webp_bytes()});
    return testing::pck_bytes(files);
  }
};

TEST_F(DdpackRoutes, UploadNames) {
  struct Case {
    std::string name;
    int status;
    std::string error;
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"Maps%2FForest.DungeonDraft_Pack", 200, ""},
      {"..%5C..%5Cx", 400, "choose a .dungeondraft_pack file"},
      {"forest.zip", 400, "choose a .dungeondraft_pack file"},
      {"..", 400, "choose a .dungeondraft_pack file"},
      {"a%00.dungeondraft_pack", 400, "choose a .dungeondraft_pack file"},
  };
  for (const Case& c : cases) {
    auto answer = call(admin, "POST", "/api/ddpacks/upload?name=" + c.name, forest_pack(1));
    EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
    }
  }
  // A failing pack named after the process id keeps its own name in the message.
  std::string name = "v" + pid + "-final.dungeondraft_pack";
  auto failed = call(admin, "POST", "/api/ddpacks/upload?name=" + name, std::string("not a pack"));
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"({"error":")" + name + R"x(: not a Dungeondraft pack (no GDPC header)"})x");
  EXPECT_TRUE(fs::is_empty(state->data / "ddpacks" / ".uploads"));
  EXPECT_FALSE(copy_ddpack_state(state->ddpacks).running);

  EXPECT_EQ(call(gm, "POST", "/api/ddpacks/upload?name=x.dungeondraft_pack", forest_pack(1)).status, 403);
}

TEST_F(DdpackRoutes, AnUploadWhoseBodyFailsGivesTheJobBack) {
  http::Request request = signed_in(admin, "POST");
  request.target = "/api/ddpacks/upload?name=a.dungeondraft_pack";
  request.path = "/api/ddpacks/upload";
  request.query = "name=a.dungeondraft_pack";
  request.body_source = [](std::optional<std::uint64_t>)
      -> boost::asio::awaitable<std::expected<std::string, http::BodyReadError>> {
    co_return std::unexpected(http::BodyReadError{false, "connection reset"});
  };
  http::Router router;
  add_routes(router, ddpack_routes());
  auto answer = testing::run(http::dispatch(router, state, request));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"the upload failed: connection reset"})");
  DdImportState job = copy_ddpack_state(state->ddpacks);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.errors, std::vector<std::string>{"a.dungeondraft_pack: the upload failed (connection reset)"});
  const fs::path uploads = state->data / "ddpacks" / ".uploads";
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));
}

TEST_F(DdpackRoutes, BrowseServeUseAndDelete) {
  ASSERT_EQ(call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", forest_pack(250)).status, 200);

  auto list = call(admin, "GET", "/api/ddpacks");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("assets":251,"author":"Ann")"), std::string::npos) << list.body;
  EXPECT_EQ(call(gm, "GET", "/api/ddpacks").status, 403);

  struct Page {
    std::string query;
    std::size_t items;
    std::uint64_t total;
  };
  const Page pages[] = {{"q=oak&offset=0", 120, 250}, {"q=OAK&offset=120", 120, 250}, {"q=oak&offset=240", 10, 250},
                        {"q=oak&offset=1000", 0, 250},  {"kind=trees&pack=forest", 120, 250},
                        {"q=swamp+rock", 1, 1},         {"pack=", 0, 0},                 {"q=Ann", 0, 0}};
  for (const Page& p : pages) {
    auto answer = call(assistant, "GET", "/api/ddpacks/browse?" + p.query);
    ASSERT_EQ(answer.status, 200) << p.query;
    auto value = json::parse(answer.body).value();
    EXPECT_EQ(value["assets"].size(), p.items) << p.query;
    EXPECT_EQ(value["total"].get<std::uint64_t>(), p.total) << p.query;
  }
  EXPECT_EQ(call(player, "GET", "/api/ddpacks/browse").status, 403);
  EXPECT_EQ(call(gm, "GET", "/api/ddpacks/browse?offset=-1").status, 400);

  auto first = json::parse(call(gm, "GET", "/api/ddpacks/browse?q=oak").body).value()["assets"][0];
  EXPECT_EQ(first["url"], "/ddpacks/forest/textures/trees/Oak%200.png");

  struct FileCase {
    std::string pack, path;
    int status;
  };
  const FileCase files[] = {{"forest", "textures/trees/Oak 0.png", 200}, {"forest", "index.json", 404},
                            {"forest", "textures/../index.json", 404},   {"forest", "/etc/passwd", 404},
                            {"forest", "C:textures/x.png", 404},         {"forest", "", 404},
                            {"for.est", "textures/rock.webp", 404},      {"forest", "textures/ROCK.webp", 404},
                            {"forest", "textures/rock.webp", 200}};
  for (const FileCase& f : files) {
    auto answer = call(gm, "GET", "/ddpacks/" + percent_encode(f.pack) + "/" + encode_path_segments(f.path));
    EXPECT_EQ(answer.status, f.status) << f.path;
  }
  auto served = call(gm, "GET", "/ddpacks/forest/textures/rock.webp", std::nullopt, false);
  EXPECT_EQ(served.headers.get("content-type"), "image/webp");
  EXPECT_EQ(served.headers.get("cache-control"), "private, no-cache");
  auto tag = served.headers.get("etag");
  ASSERT_TRUE(tag);
  auto again = call(gm, "GET", "/ddpacks/forest/textures/rock.webp", std::nullopt, false,
                    std::string(*tag));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(call(player, "GET", "/ddpacks/forest/textures/rock.webp").status, 403);

  auto use = [&](std::string_view user, std::string file) {
    return call(user, "POST", "/api/ddpacks/use", R"({"pack":"forest","file":")" + file + R"("})", true);
  };
  EXPECT_EQ(use(player, "textures/rock.webp").status, 403);
  EXPECT_EQ(use(assistant, "textures/missing.png").status, 404);
  auto used = use(assistant, "textures/trees/Oak 1.png");
  // The test bytes are no decodable picture: the store refuses them with its own text.
  EXPECT_EQ(used.status, 422) << used.body;

  EXPECT_EQ(call(gm, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 403);
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/..%2Fx").status, 404);
  {
    std::lock_guard lock(state->ddpacks.job_mutex);
    state->ddpacks.job.running = true;
  }
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 409);
  {
    std::lock_guard lock(state->ddpacks.job_mutex);
    state->ddpacks.job.running = false;
    state->ddpacks.job.deleting = true;
  }
  EXPECT_EQ(call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", forest_pack(1)).body,
            R"({"error":"a Dungeondraft pack is being deleted"})");
  state->ddpacks.job.deleting = false;
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 204);
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 404);
  EXPECT_TRUE(json::parse(call(gm, "GET", "/api/ddpacks/browse").body).value()["packs"].empty());
}

}  // namespace
}  // namespace kestu::server
