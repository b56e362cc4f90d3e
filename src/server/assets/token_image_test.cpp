// The token-picture upload on a real application state: who may make a token for which
// actor, which pictures pass, and what lands in the store and the token library.
#include "server/assets/token_image.hpp"

#include <gtest/gtest.h>

#include "assets/image.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/db/role.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/tokens/token_rows.hpp"

namespace kestu::server {
namespace {

// A picture of one even colour, four bytes to a pixel. The content depends on the size alone, so
// two calls with the same size stand for the same picture.
std::string webp(std::uint32_t width, std::uint32_t height) {
  assets::Raster raster{std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0x80), width, height,
                        assets::RasterLayout::rgba};
  return *assets::encode_lossless_webp(raster);
}

// One world with a game master, an assistant and a player, and documents that differ in kind, name
// and ownership so that each rule can be tried alone.
struct TokenImage : testing::AccountsFixture {
  std::string gm, player, assistant;

  void SetUp() override {
    AccountsFixture::SetUp();
    gm = add_user("Gamemaster");
    player = add_user("Player");
    assistant = add_user("Helper");
    std::string world = add_world(gm);
    set_role(world, player, Role::player);
    set_role(world, assistant, Role::assistant_gm);
    // Puts a document straight into the live world, which is where the upload looks the actor up.
    auto put = [&](std::string id, DocKind kind, json::Value data, Ownership ownership) {
      Document doc;
      doc.id = id;
      doc.kind = kind;
      doc.data = std::move(data);
      doc.ownership = std::move(ownership);
      state->live->docs[id] = std::move(doc);
    };
    json::Value named = json::Value::object();
    // Both kinds of slash, to show that they are replaced in the file name and kept in the
    // library.
    named["name"] = "a/b\\c";
    json::Value numbered = json::Value::object();
    // A name that is not a text counts as no name.
    numbered["name"] = 7;
    put("ownedActor000001", DocKind::actor, named, Ownership{AccessLevel::none, {{player, AccessLevel::owner}}});
    // The player's own entry says observer while the default says owner; the upload must go by the
    // higher one.
    put("defaultOwner0001", DocKind::actor, json::Value::object(),
        Ownership{AccessLevel::owner, {{player, AccessLevel::observer}}});
    put("othersActor00001", DocKind::actor, numbered, Ownership{AccessLevel::observer, {}});
    // Everyone owns this one, so only its kind can be the reason for a refusal.
    put("aTokenNotActor01", DocKind::token, json::Value::object(), Ownership{AccessLevel::owner, {}});
  }

  // The query is also repeated in the target, as in a real request line. The actor id is not
  // escaped, so it must be plain letters and digits.
  http::Response upload(std::string_view user, std::string_view actor, std::string body) {
    http::Request request = signed_in(user, "POST");
    request.path = "/api/assets/token";
    request.query = "actor=" + std::string(actor);
    request.target = request.path + "?" + request.query;
    request.body = std::move(body);
    http::Router router;
    add_routes(router, token_image_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  std::vector<TokenArt> library() {
    // The lock is held while the rows are read from the shared connection.
    auto hold = state->db.hold();
    return *list_token_art(state->db.connection);
  }
};

// The picture is valid in each case, so the status depends on the user and the actor alone.
TEST_F(TokenImage, WhoMayMakeATokenForWhichActor) {
  struct Case {
    std::string who;
    std::string actor;
    int status;
    std::string error;
  };
  const std::string picture = webp(64, 64);
  const Case cases[] = {
      {"player", "ownedActor000001", 200, ""},
      {"player", "defaultOwner0001", 200, ""},  // the default level raises the user's own entry
      {"player", "othersActor00001", 403, "you can only make tokens for your own actors"},
      {"assistant", "othersActor00001", 200, ""},
      {"gm", "aTokenNotActor01", 404, "no such actor"},
      {"gm", "missingActor0001", 404, "no such actor"},
  };
  for (const auto& c : cases) {
    // Any word other than player or assistant means the game master.
    const std::string& user = c.who == "player" ? player : c.who == "assistant" ? assistant : gm;
    auto answer = upload(user, c.actor, picture);
    EXPECT_EQ(answer.status, c.status) << c.who << " " << c.actor << " " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})") << c.actor;
    }
  }
}

TEST_F(TokenImage, OnlySquareWebpsOfAtMost1024PixelsPass) {
  struct Case {
    std::string body;
    int status;
  };
  // The PNG signature followed by zeros: a known image format, but not WebP.
  const std::string not_a_webp = "\x89PNG\r\n\x1a\n" + std::string(64, '\0');
  // The largest size that passes, one pixel more on each side, one that is not square by a single
  // pixel, and a wrong format.
  const Case cases[] = {
      {webp(1024, 1024), 200},
      {webp(1025, 1025), 422},
      {webp(512, 511), 422},
      {not_a_webp, 422},
  };
  for (const auto& c : cases) {
    // The game master may use any actor, so only the picture decides.
    auto answer = upload(gm, "ownedActor000001", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 422) {
      EXPECT_EQ(answer.body, R"({"error":"a token image must be a square WebP of at most 1024 px"})");
    }
  }
}

TEST_F(TokenImage, TheStoredFileAndLibraryEntryTakeTheActorsName) {
  // The sizes 32 and 16 give two different pictures and so two assets.
  auto first = upload(player, "ownedActor000001", webp(32, 32));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("original_name":"a b c (token).webp")"), std::string::npos) << first.body;
  auto unnamed = upload(gm, "othersActor00001", webp(16, 16));
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_NE(unnamed.body.find(R"("original_name":"Token (token).webp")"), std::string::npos) << unnamed.body;
  // The same bytes again: the same asset, and the library keeps its first entry.
  auto again = upload(gm, "defaultOwner0001", webp(32, 32));
  // The second upload is for an actor without a name, yet the answer still carries the name from
  // the first.
  EXPECT_EQ(again.body, first.body);

  std::map<std::string, std::string> names;
  // Keyed by name: had the repeated upload renamed the first entry, "a/b\c" would be gone from the
  // map.
  for (const auto& art : library()) names[art.name] = art.ext;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a/b\\c", "webp"}, {"Token", "webp"}}));
}

// The same kind of upload succeeds while the game runs, so 409 comes from stopping it.
TEST_F(TokenImage, NoRunningGameIsRefusedByTheGate) {
  ASSERT_TRUE(testing::run(stop_world(*state)));
  EXPECT_EQ(upload(gm, "ownedActor000001", webp(8, 8)).status, 409);
}

}  // namespace
}  // namespace kestu::server
