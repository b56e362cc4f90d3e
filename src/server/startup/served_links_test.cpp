// Links inside the folders the server serves files from, over a real socket: a link whose
// target stays inside its folder is served like the file itself, one that leads out of the
// folder is not, whichever route serves the folder.
#include <gtest/gtest.h>

#include <string>

#include "assets/ingest.hpp"
#include "assets/store.hpp"
#include "server/content/registry.hpp"
#include "server/ddpacks/pack_record.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

struct ServedLinks : testing::LoopbackFixture {
  fs::path outside;  // beside the served folders, never to be served
  fs::path web;
  fs::path systems;
  std::string cookie;

  void SetUp() override {
    LoopbackFixture::SetUp();
    const std::string gm = add_user("Gamemaster");
    add_world(gm);
    cookie = session_cookie(gm);

    outside = folder / "outside";
    for (std::string_view name : {"secret.txt", "secret.css", "secret.png", "secret.webm", "secret.js"})
      write_file(outside / name, "SECRET");

    web = folder / "web";
    write_file(web / "index.html", "<p>index</p>");
    write_file(web / "app.js", "app");
    fs::create_symlink("app.js", web / "relative.js");
    fs::create_symlink(web / "app.js", web / "absolute.js");  // an absolute link that stays inside
    fs::create_symlink(outside / "secret.js", web / "out.js");
    fs::create_symlink("../outside/secret.js", web / "climb.js");
    fs::create_directory_symlink(outside, web / "out-folder");
    // A compressed twin that leads out must not stand in for a file inside.
    write_file(web / "twin.js", "plain twin");
    fs::create_symlink(outside / "secret.js", web / "twin.js.gz");

    systems = folder / "installed-systems";
    state->systems.installed_root = systems;
    write_file(systems / "generic" / "readme.txt", "readme");
    write_file(systems / "generic" / "shared.png", "shared art");
    fs::create_symlink(outside / "secret.txt", systems / "generic" / "leak.txt");
    fs::create_directories(systems / "generic" / "art" / "tokens");
    fs::create_symlink("../../shared.png", systems / "generic" / "art" / "tokens" / "ok.png");
    fs::create_symlink(outside / "secret.png", systems / "generic" / "art" / "tokens" / "leak.png");

    const fs::path theme = folder / "packs" / "dusk";
    write_file(theme / "pack.json",
               R"({"id":"dusk","type":"theme","version":"1.0.0","title":"Dusk","theme":{"css":"theme.css","modes":["dark"]}})");
    write_file(theme / "theme.css", "/* dusk */");
    fs::create_symlink("theme.css", theme / "alias.css");
    fs::create_symlink(outside / "secret.css", theme / "leak.css");
    state->content.registry = load_content_packs(folder / "packs", folder / "content");

    const fs::path effects = state->data / "effects" / "fx";
    write_file(effects / "ok.webm", "clip");
    fs::create_symlink(outside / "secret.webm", effects / "leak.webm");

    const fs::path ddpack = state->data / "ddpacks" / "forest";
    Pack pack{.id = "forest", .name = "Forest", .author = "", .version = "", .keywords = {}, .source = "",
                       .bytes = 0, .skipped = 0, .assets = {}};
    for (std::string_view file : {"textures/ok.png", "textures/leak.png"})
      pack.assets.push_back(PackAsset{.file = std::string(file), .kind = "", .name = "Tree", .folder = "",
                                               .tags = {}, .thumb = std::nullopt});
    write_file(ddpack / "index.json", write_pack_record(pack));
    write_file(ddpack / "textures" / "ok.png", "tree");
    fs::create_symlink(outside / "secret.png", ddpack / "textures" / "leak.png");

    start_serving(web);
  }

  testing::Answer get(std::string_view target) { return testing::http_request(port, "GET", target, cookie); }
};

TEST_F(ServedLinks, LinksOutOfAServedFolderAreNotFollowed) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // "" with 404: whatever the route's refusal says, never the secret
  };
  const std::string index = "<p>index</p>";  // the web client's answer to paths that name nothing
  const Case cases[] = {
      {"/app.js", 200, "app"},
      {"/relative.js", 200, "app"},
      {"/absolute.js", 200, "app"},
      {"/out.js", 200, index},
      {"/climb.js", 200, index},
      {"/out-folder/secret.js", 200, index},
      {"/twin.js", 200, "plain twin"},
      {"/systems/generic/readme.txt", 200, "readme"},
      {"/systems/generic/leak.txt", 404, ""},
      {"/system-assets/generic/tokens/ok.png", 200, "shared art"},
      {"/system-assets/generic/tokens/leak.png", 404, ""},
      {"/content/dusk/alias.css", 200, "/* dusk */"},
      {"/content/dusk/leak.css", 404, ""},
      {"/effects/fx/ok.webm", 200, "clip"},
      {"/effects/fx/leak.webm", 404, ""},
      {"/ddpacks/forest/textures/ok.png", 200, "tree"},
      {"/ddpacks/forest/textures/leak.png", 404, ""},
  };
  for (const Case& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
  }
  // The same for a client that takes gzip: the twin that leads out is passed over.
  auto twin = testing::http_exchange(port, "GET", "/twin.js", cookie, std::nullopt, {{"accept-encoding", "gzip"}});
  EXPECT_EQ(twin.status, 200);
  EXPECT_EQ(twin.body, "plain twin");
  EXPECT_FALSE(twin.header("content-encoding"));
}

// The asset store's files, and a file of a folder that may change replaced by a link after it
// was first served (the path was resolved and kept by then).
TEST_F(ServedLinks, FilesReplacedByLinksOutAreNotServed) {
  const std::string sound = "fLaC, a sound in the asset store";
  auto stored = assets::store_asset(state->assets, sound, "sound.flac");
  ASSERT_TRUE(stored);
  const std::string asset_target = "/assets/" + assets::hash_hex(stored->hash);
  EXPECT_EQ(get(asset_target).body, sound);
  const fs::path object = state->assets.object_path(stored->hash);
  fs::remove(object);
  fs::create_symlink(outside / "secret.txt", object);
  auto asset = get(asset_target);
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body.find("SECRET"), std::string::npos);

  const fs::path swapped = systems / "generic" / "swap.txt";
  write_file(swapped, "before");
  EXPECT_EQ(get("/systems/generic/swap.txt").body, "before");
  fs::remove(swapped);
  fs::create_symlink(outside / "secret.txt", swapped);
  auto after = get("/systems/generic/swap.txt");
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body.find("SECRET"), std::string::npos);
  // A link that stays inside still answers once it replaced the file.
  fs::remove(swapped);
  fs::create_symlink("readme.txt", swapped);
  EXPECT_EQ(get("/systems/generic/swap.txt").body, "readme");
}

}  // namespace
}  // namespace kestu::server
