// The token library's routes on a real application state: gates, folders and their moves,
// additions by reference and removals.
#include "server/assets/token_routes.hpp"

#include <gtest/gtest.h>

#include "assets/ingest.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/tokens/sample_art.hpp"

namespace kestu::server {
namespace {

// Every test gets a fresh world owned by `gm`, with `assistant` holding the assistant_gm role in
// it, so the same call can be tried with full and with lesser rights.
struct TokenRoutes : testing::AccountsFixture {
  std::string gm, assistant, world;

  void SetUp() override {
    AccountsFixture::SetUp();
    gm = add_user("Gamemaster");
    assistant = add_user("Helper");
    world = add_world(gm);
    set_role(world, assistant, Role::assistant_gm);
  }

  // Goes through the router and its gates as a signed-in member. The router is new each time, but
  // `state` carries folders and tokens from one call to the next.
  http::Response call(std::string_view user, std::string method, std::string path,
                      std::optional<std::string> body = std::nullopt) {
    http::Request request = signed_in(user, std::move(method));
    request.target = path;
    request.path = path;
    if (body) request = with_json(std::move(request), *body);
    http::Router router;
    add_routes(router, token_library_routes());
    return testing::run(http::dispatch(router, state, request));
  }
  std::string folder_id(const http::Response& made) { return json::parse(made.body).value()["id"].get<std::string>(); }
};

TEST_F(TokenRoutes, FoldersMoveWithoutLoopsAndHandTheirContentsUp) {
  // The assistant may read the listing further down but may not change the library.
  EXPECT_EQ(call(assistant, "POST", "/api/tokens/folders", R"({"name":"A"})").status, 403);
  EXPECT_EQ(call(gm, "POST", "/api/tokens/folders", R"({"name":"   "})").body, R"({"error":"a folder needs a name"})");
  EXPECT_EQ(call(gm, "POST", "/api/tokens/folders", R"({"name":"A","parent":"none"})").status, 404);
  // Builds the chain A > B > C, which the loop, move and deletion checks below rely on.
  std::string a = folder_id(call(gm, "POST", "/api/tokens/folders", R"({"name":"A","parent":""})"));
  std::string b = folder_id(call(gm, "POST", "/api/tokens/folders", R"({"name":"B","parent":")" + a + "\"}"));
  std::string c = folder_id(call(gm, "POST", "/api/tokens/folders", R"({"name":"C","parent":")" + b + "\"}"));
  EXPECT_EQ(a.size(), 16u);

  // `a` is the direct loop. `c` is caught only by walking up its parents: C, then B, then A.
  for (const std::string& inside : {a, c}) {
    auto loop = call(gm, "PATCH", "/api/tokens/folders/" + a, R"({"parent":")" + inside + "\"}");
    EXPECT_EQ(loop.status, 409);
    EXPECT_EQ(loop.body, R"({"error":"a folder can't go inside itself"})");
  }
  auto missing_parent = call(gm, "PATCH", "/api/tokens/folders/" + b, R"({"name":"Kept","parent":"none"})");
  EXPECT_EQ(missing_parent.body, R"({"error":"no such folder"})");
  EXPECT_EQ(call(gm, "PATCH", "/api/tokens/folders/" + b, R"({"parent":5})").status, 204);  // asks nothing: done
  // The unknown folder decides the answer, even though the body isn't an object.
  EXPECT_EQ(call(gm, "PATCH", "/api/tokens/folders/nope", "[]").status, 404);

  // The route takes a reference to art already in the store, so the file is stored directly first.
  auto assets_stored = assets::store_asset(state->assets, testing::one_pixel_webp(9), "Goblin (token).webp");
  ASSERT_TRUE(assets_stored);
  std::string ref = "asset:" + assets::hash_hex(assets_stored->hash) + ".webp";
  // The unknown folder must stop the addition altogether, or the next call couldn't answer that it
  // added the token.
  EXPECT_EQ(call(gm, "POST", "/api/tokens", R"({"ref":")" + ref + R"(","folder":"none"})").body,
            R"({"error":"no such folder"})");
  EXPECT_EQ(call(gm, "POST", "/api/tokens", R"({"ref":")" + ref + R"(","folder":")" + a + "\"}").body, R"({"added":true})");
  EXPECT_EQ(call(gm, "POST", "/api/tokens", R"({"ref":")" + ref + "\"}").body, R"({"added":false})");
  EXPECT_EQ(call(gm, "POST", "/api/tokens", R"({"ref":"ASSET:x.png"})").status, 400);
  std::string hash = assets::hash_hex(assets_stored->hash);
  EXPECT_EQ(call(gm, "PATCH", "/api/tokens/" + hash, "{}").status, 204);

  // A held folder B and the token. Both go up to A's own level, which is the top, so their parent
  // and folder become null.
  EXPECT_EQ(call(gm, "DELETE", "/api/tokens/folders/" + a).status, 204);
  EXPECT_EQ(call(gm, "DELETE", "/api/tokens/folders/" + a).status, 404);
  auto listing = json::parse(call(assistant, "GET", "/api/tokens").body).value();
  for (const auto& folder : listing["folders"]) {
    if (folder["id"] == b) {
      EXPECT_TRUE(folder["parent"].is_null());
    }
    // Only direct children are handed up: C stays inside B.
    if (folder["id"] == c) {
      EXPECT_EQ(folder["parent"], b);
    }
  }
  ASSERT_EQ(listing["tokens"].size(), 1u);
  // The name comes from the stored file name "Goblin (token).webp", without its extension and
  // bracketed part.
  EXPECT_EQ(listing["tokens"][0]["name"], "Goblin");
  EXPECT_TRUE(listing["tokens"][0]["folder"].is_null());
  EXPECT_EQ(listing["tokens"][0]["width"], 1);

  // Tokens are addressed by bare hash, without the "asset:" and ".webp" of the reference.
  EXPECT_EQ(call(gm, "DELETE", "/api/tokens/" + hash).status, 204);
  EXPECT_EQ(call(gm, "DELETE", "/api/tokens/" + hash).body, R"({"error":"no such token"})");
}

}  // namespace
}  // namespace kestu::server
