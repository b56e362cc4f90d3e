// Links inside the folders the server serves files from, over a real socket: a link whose
// target stays inside its folder is served like the file itself, one that leads out of the
// folder is not, whichever route serves the folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
using Headers = std::vector<std::pair<std::string, std::string>>;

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


// Files and folders that flip between an inside file and a link out while requests run: every
// answer carries the inside bytes or a refusal, never the outside file, and its Content-Length
// is the length of the body it carries (a small file held in memory, a large one read from the
// disk, a folder link of the web root, a content pack's file, an effects clip).
TEST_F(ServedLinks, FilesFlippedToLinksOutWhileServedNeverLeak) {
  const std::string small_inside = "inside small", big_inside(100'000, 'a');
  std::string big_secret;
  while (big_secret.size() < 70'000) big_secret += "SECRET";
  write_file(outside / "big.js", big_secret);
  write_file(web / "real" / "page.js", "inside page");
  write_file(outside / "page.js", "SECRET page");
  const fs::path theme = folder / "packs" / "dusk";
  const fs::path effects = state->data / "effects" / "fx";

  struct Flip {
    fs::path at;
    std::string inside;  // the file's bytes when inside; empty: a link to the folder "real"
    fs::path out;        // the link's target when out
  };
  const Flip flips[] = {
      {web / "flip.js", small_inside, outside / "secret.js"},
      {web / "big.js", big_inside, outside / "big.js"},
      {web / "dir", "", outside},
      {theme / "flip.css", small_inside, outside / "secret.css"},
      {effects / "flip.webm", big_inside, outside / "secret.webm"},
  };
  // Each flip is a rename over the path, as an editor's save is: the path always names a file.
  auto set = [](const Flip& flip, bool out) {
    fs::path staged = flip.at;
    staged += ".staged";
    fs::remove(staged);
    if (out) fs::create_symlink(flip.out, staged);
    else if (flip.inside.empty()) fs::create_directory_symlink("real", staged);
    else write_file(staged, flip.inside);
    fs::rename(staged, flip.at);
  };
  for (const Flip& flip : flips) set(flip, false);

  // One thread flips each path; a few clients ask for them all meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int> flipped{0}, requests{0}, inside_answers{0}, leaks{0}, wrong_lengths{0};
  std::vector<std::thread> threads;
  for (const Flip& flip : flips)
    threads.emplace_back([&] {
      for (bool out = true; !stop; out = !out) {
        set(flip, out);
        ++flipped;
      }
    });
  const std::string targets[] = {"/flip.js", "/big.js", "/dir/page.js", "/content/dusk/flip.css", "/effects/fx/flip.webm"};
  const std::string served[] = {small_inside, big_inside, "inside page", small_inside, big_inside};
  // Enough of both to overlap many times; the deadline only bounds a machine that stalls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto enough = [&] {
    return (requests >= 10000 && flipped >= 10000) || std::chrono::steady_clock::now() > deadline;
  };
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client)
    clients.emplace_back([&] {
      for (int round = 0; !enough(); ++round) {
        for (std::size_t i = 0; i < std::size(targets); ++i) {
          const bool gzip = i == 0 && round % 2 == 0;
          auto answer = testing::http_exchange(port, "GET", targets[i], cookie, std::nullopt,
                                               gzip ? Headers{{"accept-encoding", "gzip"}} : Headers{});
          ++requests;
          if (answer.body.find("SECRET") != std::string::npos) ++leaks;
          auto length = answer.header("content-length");
          if (!length || std::stoul(*length) != answer.body.size()) ++wrong_lengths;
          if (answer.status == 200 && answer.body == served[i]) ++inside_answers;
        }
      }
    });
  for (auto& client : clients) client.join();
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(leaks.load(), 0) << requests << " requests";
  EXPECT_EQ(wrong_lengths.load(), 0) << requests << " requests";
  EXPECT_GE(requests.load(), 10000);
  EXPECT_GE(flipped.load(), 10000);
  EXPECT_GT(inside_answers.load(), 0);
}

}  // namespace
}  // namespace kestu::server
