// The game-system art route on a real application state: which file of the installed
// systems' art folders answers a path, and which paths never reach the disk.
#include "server/assets/system_art.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/file_body_test_support.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// A game master's world beside a small tree of installed systems on disk. Each test starts with a
// fresh set of these files, made in SetUp before the first request.
struct SystemArt : testing::AccountsFixture {
  std::string gm;
  fs::path installed;

  void SetUp() override {
    AccountsFixture::SetUp();
    gm = add_user("Gamemaster");
    add_world(gm);
    installed = folder / "installed-systems";
    state->systems.installed_root = installed;
    // Each file holds its own relative path, so no two have the same content. goblin.png and
    // Goblin.PNG differ only in case and need a file system that keeps them apart. secret.png lies
    // beside the art folder, not in it.
    for (std::string_view file : {"generic/art/tokens/goblin.webp", "generic/art/tokens/goblin.png",
                                  "generic/art/tokens/orc.svg", "generic/art/tokens/Goblin.PNG",
                                  "generic/art/readme.txt", "generic/art/a.b.webp", "generic/secret.png"}) {
      fs::create_directories((installed / file).parent_path());
      std::ofstream(installed / file) << file;
    }
    // A folder with a picture's name: a request for dir.png meets it first and must go on to
    // dir.svg.
    fs::create_directories(installed / "generic/art/tokens/dir.png");
    std::ofstream(installed / "generic/art/tokens/dir.svg") << "generic/art/tokens/dir.svg";
  }

  // Runs one request through the router and the route's gate, not straight into the handler. Path
  // and target are set by hand, so backslashes and dots go into the request as written.
  http::Response get(std::string_view path) {
    http::Request request = signed_in(gm);
    request.target = "/system-assets/" + std::string(path);
    request.path = request.target;
    http::Router router;
    add_routes(router, system_art_routes());
    return testing::run(http::dispatch(router, state, request));
  }
};

TEST_F(SystemArt, TriesTheNamedFormatThenTheTableInOrder) {
  struct Case {
    std::string path;
    std::string file;  // "" for 404
    std::string type;
  };
  // For a.b.png the extension is png and the stem a.b: a.b.png and a.b.svg are missing, so
  // a.b.webp answers. readme.txt exists but txt is no art format, so only names such as readme.svg
  // are tried.
  const Case cases[] = {
      {"generic/tokens/goblin", "generic/art/tokens/goblin.webp", "image/webp"},
      {"generic/tokens/orc.png", "generic/art/tokens/orc.svg", "image/svg+xml"},
      {"generic/tokens/Goblin.PNG", "generic/art/tokens/Goblin.PNG", "image/png"},
      {"generic//tokens/./goblin.png", "generic/art/tokens/goblin.png", "image/png"},
      {"generic\\tokens\\goblin.png", "generic/art/tokens/goblin.png", "image/png"},
      {"generic/a.b.png", "generic/art/a.b.webp", "image/webp"},
      {"generic/tokens/dir.png", "generic/art/tokens/dir.svg", "image/svg+xml"},  // a folder is passed over
      {"generic/readme.txt", "", ""},
      {"generic/tokens/nobody", "", ""},
      {"missing/tokens/goblin", "", ""},
      {"generic/tokens/../../secret.png", "", ""},
      {"generic/../generic/art/tokens/goblin.png", "", ""},
      {"./generic/tokens/goblin.png", "", ""},
      {"C:/generic/tokens/goblin.png", "", ""},
  };
  for (const auto& c : cases) {
    auto answer = get(c.path);
    // A refused path and a missing picture give the same status and body.
    if (c.file.empty()) {
      EXPECT_EQ(answer.status, 404) << c.path;
      EXPECT_EQ(answer.body, R"({"error":"no such asset"})") << c.path;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << c.path << " " << answer.body;
    // Asserted, not expected, because the next check dereferences the file.
    ASSERT_TRUE(answer.file) << c.path;
    EXPECT_TRUE(http::testing::holds_file(*answer.file, installed / c.file)) << c.path;
    // The router's answer filter adds a charset to the SVG type.
    EXPECT_TRUE(answer.headers.get("content-type").value_or("").starts_with(c.type)) << c.path;
    EXPECT_EQ(answer.headers.get("cache-control"), "private, no-cache") << c.path;
  }
}

TEST_F(SystemArt, OnlyMembersOfTheRunningGameAreServed) {
  // The picture asked for below exists, so the 409 comes from the stopped game and not from the
  // lookup.
  ASSERT_TRUE(testing::run(stop_world(*state)));
  auto answer = get("generic/tokens/goblin");
  EXPECT_EQ(answer.status, 409);
}

}  // namespace
}  // namespace kestu::server
