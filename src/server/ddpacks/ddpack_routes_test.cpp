// The Dungeondraft routes on a real application state in a temporary folder: real pack files
// written in the PCK layout, uploaded, listed, searched, served, used and deleted.
#include "server/ddpacks/ddpack_routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "assets/image.hpp"
#include "server/accounts/auth_test_fixture.hpp"
#include "server/core/url_path.hpp"
#include "server/ddpacks/packs.hpp"
#include "server/ddpacks/pck_test_writer.hpp"
#include "server/http/tls_credentials.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/state/app_state.hpp"
#include "testing/shell.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::PckFile;

// Drives the pack routes against a real application state in a temporary folder. This fixture
// dispatches requests in process, while the two built after it send uploads over a loopback socket
// and over TLS with curl. Uploads, folder imports and deletes share one job state, reached through
// ddpacks_state and guarded by job_mutex, and some tests set its flags by hand to stand for
// another request at work. A folder import answers before its work is done, so a test has to wait
// for the job to end before it reads the results.
struct DdpackRoutes : testing::AccountsFixture {
  std::string admin, gm, player, assistant, world;

  void SetUp() override {
    AccountsFixture::SetUp();
    admin = add_user("Admin", true);
    gm = add_user("Gamemaster");
    player = add_user("Player");
    assistant = add_user("Helper");
    world = add_world(gm);
    // The roles matter for the status codes below: a player gets 403 from browsing, pack files and
    // use, an assistant passes those, and a plain game master is still refused what needs a server
    // admin.
    set_role(world, player, Role::player);
    set_role(world, assistant, Role::assistant_gm);
    set_role(world, admin, Role::gm);
  }

  // Builds a signed-in request and runs it through the dispatcher to its end, so the answer is
  // complete on return. Without a body the request keeps the body source that signed_in gave it.
  http::Response call(std::string_view user, std::string method, std::string target,
                      std::optional<std::string> body = std::nullopt, bool json = false,
                      std::optional<std::string> if_none_match = std::nullopt) {
    http::Request request = signed_in(user, std::move(method));
    testing::set_target(request, std::move(target));
    if (json) request.headers.add("Content-Type", "application/json");
    if (if_none_match) request.headers.add("If-None-Match", *if_none_match);
    if (body) {
      // The whole body comes back from one read, whatever size is asked for. A lambda coroutine
      // reads its captures through the lambda object, not its own frame, so the request holding it
      // must live until the read ends; here it lives until run returns.
      request.body_source = [body](std::optional<std::uint64_t>)
          -> boost::asio::awaitable<std::expected<std::string, http::BodyReadError>> { co_return *body; };
    }
    // A new router for each call holds only the pack routes. What carries over from one call to
    // the next is in the shared state and on disk.
    http::Router router;
    add_routes(router, ddpack_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  // Makes pictures + 1 assets: "Oak 0.png" and so on under textures/trees, and one rock.webp
  // directly under textures. The slash in the display name is there to be met again when an asset
  // name is built from it.
  static std::string forest_pack(int pictures) {
    std::vector<PckFile> files{{"res://packs/forest.json", R"({"id":"forest","name":"Forest/Swamp","author":"Ann"})"}};
    for (int i = 0; i < pictures; ++i)
      files.push_back({"res://packs/forest/textures/trees/Oak " + std::to_string(i) + ".png",
                       testing::png_bytes(std::to_string(i))});
    files.push_back({"res://packs/forest/textures/rock.webp", testing::webp_bytes()});
    return testing::pck_bytes(files);
  }

  // A pack of one picture, `name` for its display name.
  static std::string named_pack(std::string id, std::string name) {
    // Both values are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
    // The id also names the record file and the folder inside the pack.
    return testing::pck_bytes({{"res://packs/" + id + ".json", R"({"id":")" + id + R"(","name":")" + name + R"("})"},
                               {"res://packs/" + id + "/textures/a.png", testing::png_bytes()}});
  }

  // The folder job's state once it has ended.
  DdImportState finished_job() {
    // Gives up after 2000 waits of 5 ms, about ten seconds, and then returns the state as it
    // stands, so callers check running themselves. It relies on the job being marked running
    // before the import's answer arrives; otherwise the loop would end at once.
    for (int i = 0; i < 2000 && copy_ddpack_state(ddpacks_state(*state)).running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return copy_ddpack_state(ddpacks_state(*state));
  }

  // Always asks as the admin. The path goes through the JSON writer, so it may hold characters
  // that need escaping.
  http::Response import_folder(const fs::path& path) {
    json::Value body = json::Value::object();
    body["path"] = path.string();
    return call(admin, "POST", "/api/ddpacks/import", json::write(body), true);
  }
};

// A real 2x2 lossless WebP picture, which the asset store decodes.
std::string real_webp() {
  // Four RGBA pixels make 2 * 2 * 4 = 16 bytes, all 0x80. The use tests need this because the
  // bytes of forest_pack's pictures cannot be decoded.
  assets::Raster raster{std::vector<std::uint8_t>(2 * 2 * 4, 0x80), 2, 2, assets::RasterLayout::rgba};
  return assets::encode_lossless_webp(raster).value();
}

// The file names at the front of the job's messages, in order.
std::vector<std::string> sources_of(const std::vector<std::string>& errors) {
  // "2.dungeondraft_pack: not a ..." gives "2.dungeondraft_pack". A message without a colon is
  // kept whole, since substr then runs to the end.
  std::vector<std::string> sources;
  for (const std::string& error : errors) sources.push_back(error.substr(0, error.find(':')));
  return sources;
}

// The pack bytes are valid in each table case, so the name alone decides. The extension is matched
// without regard to case, an encoded slash before the file name is accepted, and an encoded NUL is
// refused even with the right extension.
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
    // An empty error text stands for success, whose body is not compared here.
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
    }
  }
  // A failing pack named after the process id keeps its own name in the message.
  std::string name = "v" + pid + "-final.dungeondraft_pack";
  auto failed = call(admin, "POST", "/api/ddpacks/upload?name=" + name, std::string("not a pack"));
  EXPECT_EQ(failed.status, 422);
  // The raw string needs its own delimiter because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(failed.body, R"({"error":")" + name + R"x(: not a Dungeondraft pack (no GDPC header)"})x");
  // is_empty throws for a folder that does not exist, so this also requires that the failed upload
  // had made the folder and left nothing in it.
  EXPECT_TRUE(fs::is_empty(state->data / "ddpacks" / ".uploads"));
  EXPECT_FALSE(copy_ddpack_state(ddpacks_state(*state)).running);

  EXPECT_EQ(call(gm, "POST", "/api/ddpacks/upload?name=x.dungeondraft_pack", forest_pack(1)).status, 403);
}

// The request is built by hand because call can only supply a body that arrives whole. The very
// first read fails here, after the job has been claimed.
TEST_F(DdpackRoutes, AnUploadWhoseBodyFailsGivesTheJobBack) {
  http::Request request = signed_in(admin, "POST");
  // The target, path and query are separate fields and have to agree; call leaves that to
  // set_target.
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
  DdImportState job = copy_ddpack_state(ddpacks_state(*state));
  EXPECT_FALSE(job.running);
  // The job's message names the file and puts the reason in parentheses, while the answer above
  // gives the reason after a colon and no file name.
  EXPECT_EQ(job.errors, std::vector<std::string>{"a.dungeondraft_pack: the upload failed (connection reset)"});
  const fs::path uploads = state->data / "ddpacks" / ".uploads";
  // The folder may be absent when the body fails early, and is_empty would throw then, so
  // existence is checked first.
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));
}

// One pack serves the whole test, so the order counts: listing, browsing, serving and use need it
// installed, and the successful delete comes last.
TEST_F(DdpackRoutes, BrowseServeUseAndDelete) {
  ASSERT_EQ(call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", forest_pack(250)).status, 200);

  auto list = call(admin, "GET", "/api/ddpacks");
  ASSERT_EQ(list.status, 200);
  // The 251 assets are the 250 oaks and the rock.
  EXPECT_NE(list.body.find(R"("assets":251,"author":"Ann")"), std::string::npos) << list.body;
  EXPECT_EQ(call(gm, "GET", "/api/ddpacks").status, 403);

  struct Page {
    std::string query;
    std::size_t items;
    std::uint64_t total;
  };
  // A page holds at most 120 pictures, so 250 oaks come as 120, 120 and 10, and an offset past the
  // end gives no items but still the full total. In "swamp+rock" one word matches the pack's name
  // and the other the picture's. An author's name finds nothing, and an empty pack parameter
  // matches no pack instead of all.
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
  // The space in the file name is already encoded in the URL, so a client can use it as it is.
  EXPECT_EQ(first["url"], "/ddpacks/forest/textures/trees/Oak%200.png");

  struct FileCase {
    std::string pack, path;
    int status;
  };
  // Only recorded pictures are served. index.json does lie in the pack's folder, yet it gets 404
  // both directly and through "..", and so do absolute paths, drive prefixes, an empty path, an id
  // with a dot and a name that differs only in case.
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
  // no-cache lets the browser keep the picture but makes it ask again each time, so the role check
  // runs on each use; the entity tag keeps that cheap, with a 304 and no body. private keeps it
  // out of shared caches.
  EXPECT_EQ(served.headers.get("cache-control"), "private, no-cache");
  auto tag = served.headers.get("etag");
  ASSERT_TRUE(tag);
  auto again = call(gm, "GET", "/ddpacks/forest/textures/rock.webp", std::nullopt, false,
                    std::string(*tag));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(call(player, "GET", "/ddpacks/forest/textures/rock.webp").status, 403);

  // The file name is pasted into the JSON unescaped, which suits the plain names used here.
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
    // Marks an import as running without starting one. The block ends before the request so that
    // the lock is free again; the route has to look at the same job, and the mutex would otherwise
    // block it.
    std::lock_guard lock(ddpacks_state(*state).job_mutex);
    ddpacks_state(*state).job.running = true;
  }
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 409);
  {
    std::lock_guard lock(ddpacks_state(*state).job_mutex);
    // The reverse case: with a delete under way, an upload is refused with a message that names
    // the delete.
    ddpacks_state(*state).job.running = false;
    ddpacks_state(*state).job.deleting = true;
  }
  EXPECT_EQ(call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", forest_pack(1)).body,
            R"({"error":"a Dungeondraft pack is being deleted"})");
  ddpacks_state(*state).job.deleting = false;
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 204);
  EXPECT_EQ(call(admin, "DELETE", "/api/ddpacks/forest", std::nullopt, false).status, 404);
  // The deleted pack must also be gone from the pack list that browsing returns, not just from the
  // disk.
  EXPECT_TRUE(json::parse(call(gm, "GET", "/api/ddpacks/browse").body).value()["packs"].empty());
}

// Each file found is garbage and leaves one message, so the list of errors shows which files the
// job took and in what order.
TEST_F(DdpackRoutes, FolderImportFindsPackFilesInOrder) {
  const fs::path n = state->data / "scan";
  const std::string garbage = "not a pack";
  // The names not expected back are the one with nothing before the extension, the one ending in
  // .bak, the one with an underscore for the dot, and p4, which lies four folders down. p3, three
  // folders down, is still found.
  for (std::string name : {"Z.dungeondraft_pack", "a.dungeondraft_pack", "L.dungeondraft_pack", "M/m.dungeondraft_pack",
                           "N.dungeondraft_pack", "x.DUNGEONDRAFT_PACK", "y.Dungeondraft_Pack", ".dungeondraft_pack",
                           "x.dungeondraft_pack.bak", "x_dungeondraft_pack", "a1/p1.dungeondraft_pack",
                           "a1/b/c/p3.dungeondraft_pack", "a1/b/c/d/p4.dungeondraft_pack"})
    testing::write_file(n / name, garbage);
  // Three levels down a folder named like a pack is handed on as it is.
  fs::create_directories(n / "a1/b/c/q.dungeondraft_pack");
  fs::create_directories(state->data / "empty");

  struct Case {
    fs::path path;
    int status;
    std::vector<std::string> sources;  // the job's files, by the names its messages start with
  };
  // The order is that of the relative paths compared by character code, not of the bare file
  // names: capitals come before small letters, M/m falls between L and N, "a." comes before "a1",
  // and a1/b/c/p3 comes before a1/p1.
  const Case cases[] = {
      {n, 202,
       {"L.dungeondraft_pack", "m.dungeondraft_pack", "N.dungeondraft_pack", "Z.dungeondraft_pack",
        "a.dungeondraft_pack", "p3.dungeondraft_pack", "q.dungeondraft_pack", "p1.dungeondraft_pack",
        "x.DUNGEONDRAFT_PACK", "y.Dungeondraft_Pack"}},
      // One file is the job, whatever its name.
      {n / "x_dungeondraft_pack", 202, {"x_dungeondraft_pack"}},
  };
  for (const Case& c : cases) {
    auto answer = import_folder(c.path);
    ASSERT_EQ(answer.status, c.status) << c.path << answer.body;
    // The 202 carries no body; results are read from the job state afterwards.
    EXPECT_EQ(answer.body, "");
    DdImportState job = finished_job();
    EXPECT_FALSE(job.running);
    EXPECT_EQ(job.total, c.sources.size());
    // Failed files count as done too, so done reaches total even though nothing was installed.
    EXPECT_EQ(job.done, c.sources.size());
    EXPECT_EQ(sources_of(job.errors), c.sources) << c.path;
  }

  const std::string empty = (state->data / "empty").string();
  // An existing folder without packs and a path that does not exist give different messages, and
  // both name the path.
  EXPECT_EQ(import_folder(state->data / "empty").body,
            R"({"error":"no .dungeondraft_pack files in )" + empty + R"("})");
  const std::string missing = (state->data / "missing").string();
  EXPECT_EQ(import_folder(state->data / "missing").body,
            R"({"error":")" + missing + R"( is not a folder or file on the server"})");
  EXPECT_EQ(call(gm, "POST", "/api/ddpacks/import", R"({"path":"/"})", true).body, R"({"error":"server admin only"})");
}

// The bad file sits between two good ones, so the third pack is installed only if the job carries
// on after the failure.
TEST_F(DdpackRoutes, AFolderJobGoesOnPastAFailedFile) {
  const fs::path folder = state->data / "three";
  testing::write_file(folder / "1.dungeondraft_pack", named_pack("one", "Same"));
  testing::write_file(folder / "2.dungeondraft_pack", "not a pack");
  testing::write_file(folder / "3.dungeondraft_pack", named_pack("three", "Same"));
  ASSERT_EQ(import_folder(folder).status, 202);
  DdImportState job = finished_job();
  EXPECT_FALSE(job.running);
  EXPECT_FALSE(job.current);
  EXPECT_EQ(job.total, 3u);
  EXPECT_EQ(job.done, 3u);
  // Two packs of one name are named twice.
  EXPECT_EQ(job.imported, (std::vector<std::string>{"Same", "Same"}));
  EXPECT_EQ(job.errors, std::vector<std::string>{"2.dungeondraft_pack: not a Dungeondraft pack (no GDPC header)"});

  // The list route shows the packs and the ended job until the next claim.
  auto listed = json::parse(call(admin, "GET", "/api/ddpacks").body).value();
  // The packs share a display name but have different ids, so both remain installed side by side.
  EXPECT_EQ(listed["packs"].size(), 2u);
  EXPECT_EQ(json::write(listed["import"]),
            R"x({"current":null,"done":3,"errors":["2.dungeondraft_pack: not a Dungeondraft pack (no GDPC header)"],)x"
            R"("imported":["Same","Same"],"running":false,"total":3})");
}

// The upload's temporary file is removed, and its answer's state read, while the job is still
// claimed: a second upload of the same name claiming at the first moment it can neither lose
// its file to the first nor lend its fresh state to the first's answer.
TEST_F(DdpackRoutes, TheUploadFileGoesBeforeTheJobIsIdle) {
  const fs::path temporary =
      state->data / "ddpacks" / ".uploads" / (std::to_string(::getpid()) + "-f.dungeondraft_pack");
  // Holds the upload back until the watching thread runs; otherwise the job could start and end
  // before anyone looked.
  std::atomic<bool> watching{false};
  bool claimed = false, file_left = false;
  std::thread second([&] {
    bool seen_running = false;
    watching = true;
    // The deadline lets the thread end even if it never gets its claim, so the join below cannot
    // hang and the test fails on claimed instead.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      // The lock covers the check, the look at the file and the claim, so no other request can
      // change the job in between. It is released at the end of each pass, before the yield.
      std::lock_guard lock(ddpacks_state(*state).job_mutex);
      if (ddpacks_state(*state).job.running) {
        seen_running = true;
        continue;
      }
      // The job is idle before the upload starts as well, so idleness counts only after the job
      // has been seen running.
      if (!seen_running) continue;
      // The first moment the job is idle: the file must be gone already, and the claim of a
      // second upload is taken here.
      file_left = fs::exists(temporary);
      // A claim starts from an empty state. If the first upload read its result after this point,
      // its answer would show no imported pack and a running job.
      ddpacks_state(*state).job = DdImportState{};
      ddpacks_state(*state).job.running = true;
      claimed = true;
      return;
    }
  });
  while (!watching) std::this_thread::yield();
  auto answer = call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", forest_pack(200));
  // claimed and file_left are plain bools written by the other thread; they may be read only after
  // the join.
  second.join();
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(file_left);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto job = json::parse(answer.body).value()["import"];
  // The answer must say false although the job is running again by now under the claim taken
  // above.
  EXPECT_EQ(job["running"], false);
  EXPECT_EQ(json::write(job["imported"]), R"(["Forest/Swamp"])");
  std::lock_guard lock(ddpacks_state(*state).job_mutex);
  // Nothing else will end the claim taken by the thread, so it is released by hand.
  ddpacks_state(*state).job.running = false;
}

TEST_F(DdpackRoutes, UseStoresThePictureAsAnAsset) {
  const std::string webp = real_webp();
  const std::string thumb = "thumbnails/ca9686320a757daa41ab68298c3bde93.png";
  // The pack holds two pictures, Oak and Gone, whose bytes differ by one trailing character, and a
  // thumbnail that is not itself a picture to use.
  auto pack = testing::pck_bytes({{"res://packs/forest.json", R"({"id":"forest","name":"Forest/Swamp"})"},
                                  {"res://packs/forest/textures/trees/Oak.webp", webp},
                                  {"res://packs/forest/textures/trees/Gone.webp", webp + "x"},
                                  {"res://packs/forest/" + thumb, testing::png_bytes()}});
  ASSERT_EQ(call(admin, "POST", "/api/ddpacks/upload?name=f.dungeondraft_pack", pack).status, 200);
  auto use = [&](std::string_view user, std::string pack_id, std::string file) {
    return call(user, "POST", "/api/ddpacks/use", R"({"pack":")" + pack_id + R"(","file":")" + file + R"("})", true);
  };

  auto used = use(assistant, "forest", "textures/trees/Oak.webp");
  ASSERT_EQ(used.status, 200) << used.body;
  auto info = json::parse(used.body).value();
  // The asset's name is the picture's name, the pack's name in parentheses and the file's
  // extension. The slash of "Forest/Swamp" becomes a space, since it would read as a path
  // separator in a file name.
  EXPECT_EQ(info["original_name"], "Oak (Forest Swamp).webp");
  EXPECT_EQ(info["mime"], "image/webp");
  EXPECT_EQ(info["size"].get<std::uint64_t>(), webp.size());
  EXPECT_EQ(info["width"].get<std::uint64_t>(), 2u);
  // The same picture again is the same asset.
  EXPECT_EQ(use(gm, "forest", "textures/trees/Oak.webp").body, used.body);

  struct Case {
    std::string user, pack, file;
    int status;
    std::string body;
  };
  // The record still lists the picture but its file is gone, so the lookup succeeds and the read
  // fails: that gives 500, not the 404 of an unknown picture.
  fs::remove(state->data / "ddpacks" / "forest" / "textures" / "trees" / "Gone.webp");
  const Case cases[] = {
      {player, "forest", "textures/trees/Oak.webp", 403, R"({"error":"GM only"})"},
      {assistant, "forest", thumb, 404, R"({"error":"no such picture"})"},
      {assistant, "other", "textures/trees/Oak.webp", 404, R"({"error":"no such picture"})"},
      {assistant, "forest", "textures/trees/Gone.webp", 500, R"x({"error":"No such file or directory (os error 2)"})x"},
  };
  for (const Case& c : cases) {
    auto answer = use(c.user, c.pack, c.file);
    EXPECT_EQ(answer.status, c.status) << c.file;
    EXPECT_EQ(answer.body, c.body) << c.file;
  }

  // Over the store's size limit: refused with the store's text before the file is read.
  state->assets.max_bytes = 8;
  auto large = use(assistant, "forest", "textures/trees/Oak.webp");
  EXPECT_EQ(large.status, 413) << large.body;
}

// A recorded picture whose file has no extension is stored under a name ending in ".png";
// its type comes from its bytes.
TEST_F(DdpackRoutes, APictureWithoutExtensionIsNamedPng) {
  // Installed without an upload, by writing the record and the picture where an installed pack
  // keeps them.
  Pack pack{.id = "hand", .name = "Hand", .author = "", .version = "", .keywords = {}, .source = "", .bytes = 0,
            .skipped = 0, .assets = {PackAsset{.file = "textures/stump", .kind = "", .name = "Stump", .folder = "",
                                               .tags = {}, .thumb = std::nullopt}}};
  testing::write_file(state->data / "ddpacks" / "hand" / "index.json", write_pack_record(pack));
  testing::write_file(state->data / "ddpacks" / "hand" / "textures" / "stump", real_webp());
  auto used = call(gm, "POST", "/api/ddpacks/use", R"({"pack":"hand","file":"textures/stump"})", true);
  ASSERT_EQ(used.status, 200) << used.body;
  auto info = json::parse(used.body).value();
  EXPECT_EQ(info["original_name"], "Stump (Hand).png");
  EXPECT_EQ(info["mime"], "image/webp");
}

// Uploads over a real socket: the body goes to disk while it arrives.
struct DdpackUploadOverSocket : testing::LoopbackFixture {
  std::string cookie;
  fs::path uploads;

  // The base comes first because it makes the state that the user and the paths depend on. Serving
  // starts last, once the session exists.
  void SetUp() override {
    LoopbackFixture::SetUp();
    cookie = session_cookie(add_user("Admin", true));
    uploads = state->data / "ddpacks" / ".uploads";
    start_serving();
  }

  // The length is the one declared, which may be more than a test goes on to send. "connection:
  // close" makes the server end the connection after its answer, so a client can read to the end
  // of the stream.
  std::string head(std::string_view name, std::size_t length) {
    return fmt::format("POST /api/ddpacks/upload?name={} HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n"
                       "cookie: {}\r\ncontent-length: {}\r\n\r\n", name, cookie, length);
  }

  // A missing file counts as empty, so a test can poll the size before the upload has created the
  // file.
  std::uintmax_t size_of(const fs::path& file) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    return error ? 0 : size;
  }
};

TEST_F(DdpackUploadOverSocket, TheBodyReachesTheFileWhileItArrives) {
  std::vector<PckFile> files{{"res://packs/big.json", R"({"id":"big","name":"Big"})"}};
  for (int i = 0; i < 4; ++i)
    files.push_back({"res://packs/big/textures/" + std::to_string(i) + ".png", testing::png_bytes(std::string(1 << 20, 'p'))});
  const std::string pack = testing::pck_bytes(files);
  const fs::path temporary = uploads / (std::to_string(::getpid()) + "-big.dungeondraft_pack");

  boost::asio::io_context client;
  boost::asio::ip::tcp::socket socket(client);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Four pictures of 1 MiB make a pack of a little over 4 MiB, so five eighths is about 2.5 MiB,
  // well above the 1 MiB waited for below.
  const std::size_t first = 5 * pack.size() / 8;
  boost::asio::write(socket, boost::asio::buffer(head("big.dungeondraft_pack", pack.size()) + pack.substr(0, first)));
  // Most of the first part is on disk before the rest is sent.
  ASSERT_TRUE(testing::turns_false([&] { return size_of(temporary) < (1u << 20); }));
  // The job is claimed while the body is still arriving, not only once the pack is complete.
  EXPECT_TRUE(copy_ddpack_state(ddpacks_state(*state)).running);
  boost::asio::write(socket, boost::asio::buffer(pack.substr(first)));
  std::string raw;
  boost::system::error_code ended;
  // The read runs until the server closes. The end of the stream is reported as an error, which
  // the error code takes up instead of an exception.
  boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ended);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_NE(raw.find(R"("imported":["Big"])"), std::string::npos) << raw;
  EXPECT_FALSE(fs::exists(temporary));
  // png_bytes puts eight bytes on top of its 1 MiB payload.
  EXPECT_EQ(size_of(state->data / "ddpacks" / "big" / "textures" / "3.png"), (1u << 20) + 8);
}

TEST_F(DdpackUploadOverSocket, AnAbandonedUploadGivesTheJobBackAndLeavesNoFile) {
  {
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Declares 4 MiB but sends only 1.5 MiB, so the server is still waiting for the rest when the
    // socket closes.
    boost::asio::write(socket, boost::asio::buffer(head("a.dungeondraft_pack", 4 << 20) + std::string(3 << 19, 'x')));
    // Waits until part of the body is on disk; leaving earlier might not test that a partly
    // written file is removed.
    ASSERT_TRUE(testing::turns_false([&] { return size_of(uploads / (std::to_string(::getpid()) + "-a.dungeondraft_pack")) == 0; }));
  }  // the client leaves mid-body
  ASSERT_TRUE(testing::turns_false([&] { return copy_ddpack_state(ddpacks_state(*state)).running; }));
  DdImportState job = copy_ddpack_state(ddpacks_state(*state));
  ASSERT_EQ(job.errors.size(), 1u);
  // Only the start is compared, because the reason in parentheses depends on how the connection
  // broke.
  EXPECT_TRUE(job.errors[0].starts_with("a.dungeondraft_pack: the upload failed (")) << job.errors[0];
  EXPECT_TRUE(fs::is_empty(uploads));
}

// The same uploads over HTTP/2: curl on a TLS listener serving the whole router.
struct DdpackUploadOverHttp2 : DdpackUploadOverSocket {
  std::shared_ptr<http::HttpServer> secure;
  fs::path tls_folder;

  void SetUp() override {
    DdpackUploadOverSocket::SetUp();
    tls_folder = folder / "tls";
    fs::create_directories(tls_folder);
    // The self-signed certificate is also what curl is told to trust. It needs the alternative
    // name because curl checks the host in the URL against it.
    test_support::run_shell(fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null",
        tls_folder.string()));
    // Port 0 lets the system choose a free port, which upload_command then asks the listener for.
    secure = http::bind_https_server(runtime.get_executor(), "127.0.0.1", 0,
                                     http::load_tls_files(tls_folder / "cert.pem", tls_folder / "key.pem").value())
                 .value();
    auto router = std::make_shared<const http::Router>(build_router(state, std::nullopt, std::nullopt));
    boost::asio::co_spawn(runtime, http::serve(secure, router, state), boost::asio::detached);
  }
  void TearDown() override {
    // The listener is empty if SetUp failed before binding it, and TearDown runs even then. It is
    // stopped before the base is taken down, since it runs on the base's runtime.
    if (secure) http::request_stop(*secure);
    DdpackUploadOverSocket::TearDown();
  }

  // The curl command that uploads `name` over HTTP/2 with `body_arguments` (-T ...); it prints
  // the answer, then "|status|version".
  std::string upload_command(std::string_view name, std::string_view body_arguments) {
    // -T alone would send PUT, hence the explicit POST. The doubled braces are how fmt writes
    // single ones, so curl sees %{http_code}.
    return fmt::format("curl -s --http2 --cacert '{}' -X POST -H 'cookie: {}' {} -w '|%{{http_code}}|%{{http_version}}' "
                       "'https://localhost:{}/api/ddpacks/upload?name={}'",
                       (tls_folder / "cert.pem").string(), cookie, body_arguments, http::bound_port(*secure), name);
  }
};

// The process's peak resident memory in KiB; `reset` starts a new peak from the present size.
std::uint64_t peak_memory_kib(bool reset = false) {
  // Writing 5 to clear_refs resets the kernel's peak mark. The unnamed stream closes at the end of
  // the statement, so the write has happened before the status is read.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(DdpackUploadOverHttp2, APackInstallsWithoutBeingHeldInMemory) {
  std::vector<PckFile> files{{"res://packs/big.json", R"({"id":"big","name":"Big"})"}};
  for (int i = 0; i < 48; ++i)
    files.push_back({"res://packs/big/textures/" + std::to_string(i) + ".png", testing::png_bytes(std::string(1 << 20, 'p'))});
  const fs::path pack = folder / "big.dungeondraft_pack";
  std::ofstream(pack, std::ios::binary) << testing::pck_bytes(files);
  // The source pictures are freed before the baseline is taken, so their 48 MiB are not part of
  // it. The pack's own string was a temporary and is already gone.
  files.clear();
  files.shrink_to_fit();
  const std::uint64_t before = peak_memory_kib(true);
  // curl is a process of its own, so its memory is not counted; the server runs inside the test
  // process and is.
  const std::string answer = test_support::run_shell(upload_command("big.dungeondraft_pack", "-T '" + pack.string() + "'")).output;
  const std::uint64_t after = peak_memory_kib();
  // The ending means status 200 over HTTP version 2, so a fall back to HTTP/1.1 would fail here.
  EXPECT_TRUE(answer.ends_with("|200|2")) << answer;
  EXPECT_NE(answer.find(R"("imported":["Big"])"), std::string::npos) << answer;
  EXPECT_EQ(size_of(state->data / "ddpacks" / "big" / "textures" / "47.png"), (1u << 20) + 8);
  // The 48 MiB pack passes through a window and a write buffer at a time.
  EXPECT_LT(after - before, 16u * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(DdpackUploadOverHttp2, AnAbandonedUploadGivesTheJobBackAndLeavesNoFile) {
  // curl is killed after four seconds with most of the body unsent (its own time limit may
  // end the body cleanly instead).
  std::FILE* input = ::popen(("timeout -s KILL 4 " + upload_command("a.dungeondraft_pack", "-T -") + " >/dev/null").c_str(), "w");
  ASSERT_NE(input, nullptr);
  const std::string part(3 << 19, 'x');
  std::fwrite(part.data(), 1, part.size(), input);
  // Without the flush the last part could stay in the stdio buffer and never reach curl.
  std::fflush(input);
  ASSERT_TRUE(testing::turns_false([&] { return size_of(uploads / (std::to_string(::getpid()) + "-a.dungeondraft_pack")) == 0; }));
  // The kill comes while curl's input stays open (closing it would end the body).
  const bool given_back = testing::turns_false([&] { return copy_ddpack_state(ddpacks_state(*state)).running; });
  ::pclose(input);
  // Checked only after pclose, because a failing ASSERT returns at once and would leave the pipe
  // open and the child not waited for.
  ASSERT_TRUE(given_back);
  DdImportState job = copy_ddpack_state(ddpacks_state(*state));
  ASSERT_EQ(job.errors.size(), 1u);
  EXPECT_EQ(job.errors[0], "a.dungeondraft_pack: the upload failed (partial message)");
  EXPECT_TRUE(fs::is_empty(uploads));
}

}  // namespace
}  // namespace kestu::server
