/*
 * Runs the publishing routes over real HTTP against a server on the loopback, with a world of five
 * documents and users in different roles. SetUp stores the assets, writes the documents, launches
 * the world and then starts serving; the tests create links as the GM and read through them
 * without a cookie. Some tests reach around the server, into its database, its folders or the
 * rotation hook, to set up states that the routes alone wouldn't produce. The last two tests need
 * no server and check path, asset and JSON text functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <thread>

#include "assets/meta.hpp"
#include "json/json.hpp"
#include "server/publish/links.hpp"
#include "server/publish/publish_link_rows.hpp"
#include "server/publish/published_view.hpp"
#include "server/publish/wiki_zip.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/world/test_world.hpp"
#include "server/world/world_db.hpp"
#include "testing/shell.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::FullAnswer;
using testing::http_exchange;

// A stored asset of 200 bytes of text: the bytes are never sniffed here, only served.
std::string store_test_asset(const assets::AssetStore& store, std::string_view seed) {
  // The seed is repeated up to 200 bytes, so different seeds give different content and therefore
  // different hashes.
  std::string bytes;
  while (bytes.size() < 200) bytes += seed;
  // Cuts the overshoot when the seed's length doesn't divide 200: a seed of three would reach 201.
  bytes.resize(200);
  assets::AssetMeta meta;
  meta.hash = assets::sha256_of(bytes);
  // The stored type is what the server must answer with, although the bytes are plain text.
  meta.mime = assets::MediaType::png;
  meta.size = bytes.size();
  // An ofstream doesn't create missing folders, and the object lies in one derived from its hash.
  fs::create_directories(store.object_path(meta.hash).parent_path());
  std::ofstream(store.object_path(meta.hash), std::ios::binary) << bytes;
  // Each unnamed stream closes at the end of its statement, so both files are complete before the
  // hash is returned.
  std::ofstream(store.meta_path(meta.hash), std::ios::binary) << *assets::write_meta_json(meta);
  return assets::hash_hex(meta.hash);
}

// The wiki archives the server has made in `folder` and not yet removed.
std::vector<fs::path> wiki_work_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("kestu-wiki-")) found.push_back(entry.path());
  return found;
}

// Holds one user per role plus a stranger, and one asset per audience, so a test can name who
// should see what.
struct PublishTest : testing::LoopbackFixture {
  testing::TempFolder web{"publish-web"};
  std::string gm, player, observer, assistant, stranger, world;
  std::string gm_cookie, player_cookie;
  std::string open_asset, player_asset, gm_asset;

  void SetUp() override {
    LoopbackFixture::SetUp();
    gm = add_user("Gamemaster");
    player = add_user("Pia");
    observer = add_user("Otto");
    assistant = add_user("Asta");
    stranger = add_user("Stan");
    world = add_world(gm, "Keep", false);
    // The stranger gets no role and so stays outside the world.
    set_role(world, player, Role::player);
    set_role(world, observer, Role::observer);
    set_role(world, assistant, Role::assistant_gm);
    open_asset = store_test_asset(state->assets, "open");
    player_asset = store_test_asset(state->assets, "mine");
    gm_asset = store_test_asset(state->assets, "gm");

    // The documents are written straight into the world's file before the launch, so the running
    // world starts with them.
    auto db = open_world_db(world_path(state->data, world) / "world.sqlite");
    ASSERT_TRUE(db);
    // Everyone may read this one, yet it contains a secret block that must be cut out for readers.
    // Its picture uses the "/assets/" form, while the next documents use "asset:", so both markers
    // are covered.
    Document shown = testing::doc("shown", DocKind::entry,
                                  R"({"name":"Shown","body":{"html":"<p>open text</p><div class=secret>GM SECRET</div><img src=\"/assets/)" +
                                      open_asset + R"(.png\">"}})");
    shown.ownership.default_level = AccessLevel::observer;
    Document mine = testing::doc("mine", DocKind::entry, R"({"name":"Mine","img":"asset:)" + player_asset + R"(.png"})");
    // Readable by the player alone, which separates the player's link from the one for everyone.
    mine.ownership = testing::owned_by(player);
    // Its ownership is left as built, so its picture must stay out of reach of both kinds of link.
    Document hidden = testing::doc("hidden", DocKind::entry, R"({"name":"Hidden","img":"asset:)" + gm_asset + R"(.png"})");
    Document setting = testing::doc("setting", DocKind::setting, R"({"value":1})");
    setting.ownership.default_level = AccessLevel::observer;
    // Open to observers like the first document, yet the link views below are expected to leave it
    // out; the site book has it.
    Document scene = testing::doc("scene", DocKind::scene, R"({"name":"Scene"})");
    scene.ownership.default_level = AccessLevel::observer;
    for (const Document& d : {shown, mine, hidden, setting, scene}) ASSERT_TRUE(upsert_document(*db, d));
    db->state.reset();
    ASSERT_TRUE(testing::run(launch_world(*state, world)));

    std::ofstream(web.path / "publish.html") << "<!doctype html><title>Reader</title>";
    start_serving(web.path);
    gm_cookie = session_cookie(gm);
    player_cookie = session_cookie(player);
  }

  void TearDown() override {
    // The hook is a global, so one left set by a failed assertion would fire in the next test.
    after_rotation_lookup = nullptr;
    LoopbackFixture::TearDown();
  }

  FullAnswer get(std::string_view target, std::string_view cookie = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_exchange(port, "GET", target, cookie, std::nullopt, headers);
  }
  FullAnswer post(std::string_view target, std::string_view body, std::string_view cookie) {
    return http_exchange(port, "POST", target, cookie, body);
  }

  // A new link of the running world for `reader`; gives its token.
  std::string link_for(std::string_view reader) {
    // Sends only the two required members, leaving the flags to their defaults.
    FullAnswer made = post("/api/publish", R"({"label":"Link","reader":")" + std::string(reader) + R"("})", gm_cookie);
    EXPECT_EQ(made.status, 200) << made.body;
    auto value = json::parse(made.body);
    // An empty token on failure lets the test go on to a readable mismatch instead of a crash.
    return value && value->contains("token") ? (*value)["token"].get<std::string>() : std::string();
  }

  std::set<std::string> view_ids(std::string_view token) {
    FullAnswer view = get("/api/published/" + std::string(token));
    EXPECT_EQ(view.status, 200) << view.body;
    // A set, so the comparisons ignore the order of documents.
    std::set<std::string> ids;
    auto value = json::parse(view.body);
    if (value)
      for (const auto& d : (*value)["docs"]) ids.insert(d["id"].get<std::string>());
    return ids;
  }
};

// Inserts the message as it is: text with quotes must be passed already escaped for JSON.
std::string error_of(std::string_view message) { return R"({"error":")" + std::string(message) + R"("})"; }

TEST_F(PublishTest, LinksAreCreatedWithCheckedLabelsAndReaders) {
  EXPECT_EQ(get("/api/publish", gm_cookie).body, "[]");
  std::string accented_100, accented_101;
  // Each "é" takes two bytes in UTF-8, so 100 of them are 200 bytes. The limit must count
  // characters for this label to pass and for 101 to fail.
  for (int i = 0; i < 100; ++i) accented_100 += "é";
  accented_101 = accented_100 + "é";
  struct Case {
    std::string label, reader;
    int status;
    std::string answer;  // the error, or the stored label
  };
  // "everyone" is matched exactly, so "Everyone" counts as an unknown member. The GM and the
  // assistant are members but are refused as readers, while the stranger isn't a member at all.
  const Case cases[] = {
      {"   ", "everyone", 400, "the label must be 1–100 characters"},
      {"  For players  ", "everyone", 200, "For players"},
      {accented_100, "everyone", 200, accented_100},
      {accented_101, "everyone", 400, "the label must be 1–100 characters"},
      {"   ", "nobody", 400, "the label must be 1–100 characters"},  // the label is judged first
      {"x", "Everyone", 400, "no such member"},
      {"x", player, 200, "x"},
      {"x", observer, 200, "x"},
      {"x", gm, 400, "a link can't show the GM's view"},
      {"x", assistant, 400, "a link can't show the GM's view"},
      {"x", stranger, 400, "no such member"},
  };
  // Counts the accepted cases, four in this table, to compare with the list at the end: a refused
  // link must leave no row.
  std::size_t stored = 0;
  for (const Case& c : cases) {
    json::Value body{{"label", c.label}, {"reader", c.reader}};
    FullAnswer made = post("/api/publish", json::write(body), gm_cookie);
    ASSERT_EQ(made.status, c.status) << c.label << " " << made.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(made.body).value()["error"], c.answer);
      continue;
    }
    ++stored;
    auto link = json::parse(made.body).value();
    EXPECT_EQ(link["label"], c.answer);
    EXPECT_EQ(link["reader"], c.reader);
    EXPECT_EQ(link["world_id"], world);
    EXPECT_EQ(link["token"].get<std::string>().size(), 64u);
    // The flags weren't sent, so these are the defaults: maps and timelines on, graph off.
    EXPECT_TRUE(link["maps"].get<bool>() && link["timelines"].get<bool>() && !link["graph"].get<bool>());
    // Looks at the raw text, whose first ten characters show that the token leads.
    EXPECT_EQ(made.body.substr(0, 10), R"({"token":")");
  }
  auto listed = json::parse(get("/api/publish", gm_cookie).body).value();
  EXPECT_EQ(listed.size(), stored);
  EXPECT_EQ(get("/api/publish", player_cookie).body, error_of("GM only"));
}

TEST_F(PublishTest, RevokingAndRotatingTouchOnlyTheRunningWorldsLinks) {
  // This world is never launched, so its link is outside what the GM of the running world may
  // touch.
  std::string other = add_world(gm, "Other", false);
  {
    // The block gives the database back before the next request, whose handler needs it too.
    auto hold = state->db.hold();
    ASSERT_TRUE(insert_publish_link(state->db.connection, PublishLinkRow{.token = std::string(64, 'a'),
                                                                         .world_id = other,
                                                                         .label = "theirs",
                                                                         .reader = "everyone",
                                                                         .maps = true,
                                                                         .timelines = true,
                                                                         .graph = false,
                                                                         .created = 1}));
  }
  const std::string theirs(64, 'a');
  // The link exists, but the answer is the same as for an unknown token, so it doesn't reveal
  // that.
  EXPECT_EQ(http_exchange(port, "DELETE", "/api/publish/" + theirs, gm_cookie).body, error_of(link_gone));
  EXPECT_EQ(post("/api/publish/" + theirs + "/rotate", "", gm_cookie).body, error_of(link_gone));
  {
    auto hold = state->db.hold();
    EXPECT_TRUE(publish_link_by_token(state->db.connection, theirs).value());  // left in place
  }

  // The player's link, so that the reader can be seen to survive the rotation.
  std::string token = link_for(player);
  FullAnswer rotated = post("/api/publish/" + token + "/rotate", "", gm_cookie);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto link = json::parse(rotated.body).value();
  const std::string fresh = link["token"].get<std::string>();
  EXPECT_NE(fresh, token);
  EXPECT_EQ(link["reader"], player);
  // The old token must fail for both the view and the page as soon as it is replaced.
  EXPECT_EQ(get("/api/published/" + token).status, 404);
  EXPECT_EQ(get("/p/" + token + "/").status, 404);
  EXPECT_EQ(get("/api/published/" + fresh).status, 200);

  // A link revoked between the look-up and the new token: no token that leads nowhere.
  after_rotation_lookup = [](Database& db, std::string_view old) { ASSERT_TRUE(delete_publish_link_row(db, old)); };
  // The hook deletes the row after it was found, so the update matches nothing and rotation must
  // answer 404 instead of handing out the new token.
  FullAnswer raced = post("/api/publish/" + fresh + "/rotate", "", gm_cookie);
  EXPECT_EQ(raced.status, 404);
  EXPECT_EQ(raced.body, error_of(link_gone));
  after_rotation_lookup = nullptr;

  std::string doomed = link_for("everyone");
  FullAnswer revoked = http_exchange(port, "DELETE", "/api/publish/" + doomed, gm_cookie);
  EXPECT_EQ(revoked.status, 200);
  // A successful revocation has status 200 and no body.
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(get("/api/published/" + doomed).status, 404);
}

TEST_F(PublishTest, TheViewIsTheReadersRunningOrStopped) {
  std::string everyone = link_for("everyone");
  std::string players = link_for(player);
  const std::string shown = testing::id16("shown"), mine = testing::id16("mine"), setting = testing::id16("setting");
  // The player's own document is missing here and present in the next line: the view depends on
  // the link's reader.
  EXPECT_EQ(view_ids(everyone), (std::set<std::string>{shown, setting}));
  EXPECT_EQ(view_ids(players), (std::set<std::string>{shown, mine, setting}));

  FullAnswer view = get("/api/published/" + players);
  EXPECT_EQ(view.header("cache-control"), "no-store");
  // Both texts come from the same document, so the secret is removed from within it and the rest
  // is kept.
  EXPECT_NE(view.body.find("open text"), std::string::npos);
  EXPECT_EQ(view.body.find("GM SECRET"), std::string::npos);
  auto value = json::parse(view.body).value();
  EXPECT_EQ(value["title"], "Keep");
  EXPECT_EQ(value["reader"], "Pia");
  // The first 16 characters of the raw text show that the title comes first.
  EXPECT_EQ(view.body.substr(0, 16), R"({"title":"Keep",)");
  EXPECT_EQ(json::parse(get("/api/published/" + everyone).body).value()["reader"], "Everyone");

  FullAnswer unknown = get("/api/published/" + std::string(64, 'f'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_of(link_gone));
  // The no-store header belongs to the view itself; a refusal carries no cache header.
  EXPECT_FALSE(unknown.header("cache-control"));

  ASSERT_TRUE(testing::run(stop_world(*state)));
  // With the world stopped, the view must still give the same documents.
  EXPECT_EQ(view_ids(players), (std::set<std::string>{shown, mine, setting}));
  ASSERT_TRUE(testing::run(launch_world(*state, world)));

  // The link row is unchanged throughout; the reader's current role decides. As assistant GM the
  // player is refused, as player let in again, and without a role refused once more.
  set_role(world, player, Role::assistant_gm);
  EXPECT_EQ(get("/api/published/" + players).status, 404);
  set_role(world, player, Role::player);
  EXPECT_EQ(get("/api/published/" + players).status, 200);
  set_role(world, player, std::nullopt);
  EXPECT_EQ(get("/api/published/" + players).status, 404);
}

TEST_F(PublishTest, AWorldWithoutItsFolderIsGoneAndNotRemade) {
  std::string other = add_world(gm, "Lost", false);
  const std::string token(64, 'b');
  {
    // Inserted directly, because the create route makes links for the running world only.
    auto hold = state->db.hold();
    ASSERT_TRUE(insert_publish_link(state->db.connection, PublishLinkRow{.token = token,
                                                                         .world_id = other,
                                                                         .label = "lost",
                                                                         .reader = "everyone",
                                                                         .maps = true,
                                                                         .timelines = true,
                                                                         .graph = false,
                                                                         .created = 1}));
  }
  // Leaves the link and the world's entry in place, with no folder behind them.
  fs::remove_all(world_path(state->data, other));
  EXPECT_EQ(get("/api/published/" + token).body, error_of(link_gone));
  // Opening a database can create the file, so a request must not bring back an empty world.
  EXPECT_FALSE(fs::exists(world_path(state->data, other) / "world.sqlite"));
}

TEST_F(PublishTest, ThePageAndThePicturesItShows) {
  std::string token = link_for("everyone");
  // Same digits in the other case: a token is matched exactly, whereas an asset hash is accepted
  // in either case.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string open_upper = open_asset;
  for (char& c : open_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string page = "<!doctype html><title>Reader</title>";
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not compared
  };
  const std::string base = "/p/" + token;
  // Covers the three branches after the token: no slash redirects, "assets/" serves a file,
  // anything else gives the page. Unknown tokens, names that aren't hashes and assets the link
  // doesn't show all get the same refusal.
  const Case cases[] = {
      {base, 308, ""},
      {"/p/" + std::string(64, 'c'), 404, error_of(link_gone)},
      {base + "/", 200, page},
      {base + "/deeper/path", 200, page},
      {base + "/assets/" + open_asset, 200, ""},
      {base + "/assets/" + open_asset + ".webp", 200, ""},
      {base + "/assets/" + open_upper, 200, ""},
      {base + "/assets/", 404, error_of(link_gone)},
      {base + "/assets/thumbs/" + open_asset + ".webp", 404, error_of(link_gone)},
      {base + "/assets/" + player_asset, 404, error_of(link_gone)},  // not shown to everyone
      {base + "/assets/" + gm_asset + ".png", 404, error_of(link_gone)},
      {"/p/" + upper + "/", 404, error_of(link_gone)},
  };
  for (const Case& c : cases) {
    FullAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
    // Selects the successful asset answers; the page and the redirect have other headers.
    if (c.status == 200 && c.target.find("/assets/") != std::string::npos) {
      EXPECT_EQ(answer.header("content-type"), "image/png");
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(answer.body.size(), 200u);
    }
  }
  // The redirect only adds the slash, under which the page's relative addresses resolve.
  EXPECT_EQ(get(base).header("location"), base + "/");
  FullAnswer shown = get(base + "/");
  EXPECT_EQ(shown.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(shown.header("cache-control"), "no-cache");
  EXPECT_EQ(shown.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(shown.header("x-robots-tag"), "noindex, nofollow");

  // Byte ranges include both ends, so 0-99 is 100 of the 200 bytes.
  FullAnswer part = get(base + "/assets/" + open_asset, {}, {{"range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/200");
  EXPECT_EQ(part.header("x-content-type-options"), "nosniff");

  std::string players = link_for(player);
  // The link for everyone was just refused this file: the hashes kept for one token must not serve
  // another.
  EXPECT_EQ(get("/p/" + players + "/assets/" + player_asset).status, 200);
}

TEST_F(PublishTest, SiteViewsShowTheChosenReader) {
  struct Case {
    std::string query;
    int status;
    std::string start;  // the answer's beginning
  };
  // A missing "as" is a malformed query and gives 400, while an empty, unknown or non-member value
  // gives 404. "everyone" is answered as a player without an id.
  const Case cases[] = {
      {"", 400, "Failed to deserialize query string"},
      {"?as=", 404, error_of("no such member")},
      {"?as=Everyone", 404, error_of("no such member")},
      {"?as=" + stranger, 404, error_of("no such member")},
      {"?as=everyone", 200, R"({"reader":{"id":"","name":"Everyone","role":"player"},"docs":[)"},
      {"?as=" + gm, 200, R"({"reader":{"id":")" + gm + R"(","name":"Gamemaster","role":"gm"},"docs":[)"},
  };
  for (const Case& c : cases) {
    FullAnswer answer = get("/api/site/view" + c.query, gm_cookie);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body.substr(0, c.start.size()), c.start) << c.query << " " << answer.body;
  }
  // The error must name the missing field, not only say that the query is bad.
  EXPECT_NE(get("/api/site/view", gm_cookie).body.find("missing field `as`"), std::string::npos);
  EXPECT_EQ(get("/api/site/view", player_cookie).body, error_of("GM only"));
  // The GM's view keeps the block that was cut from the player's link.
  EXPECT_NE(get("/api/site/view?as=" + gm, gm_cookie).body.find("GM SECRET"), std::string::npos);

  auto book = json::parse(get("/api/site/book?as=" + player, gm_cookie).body).value();
  // Multisets, so a document listed twice would show up as a difference.
  std::multiset<std::string> handouts, docs;
  for (const auto& d : book["handouts"]) handouts.insert(d["id"].get<std::string>());
  for (const auto& d : book["docs"]) docs.insert(d["id"].get<std::string>());
  EXPECT_EQ(handouts, (std::multiset<std::string>{testing::id16("shown"), testing::id16("mine")}));
  // The scene belongs to the book's documents, not to its handouts.
  EXPECT_TRUE(docs.contains(testing::id16("scene")));
}

TEST_F(PublishTest, TheWikiZipPacksPagesThenAssetsOnce) {
  // Makes the server, which runs in this process, build its archive in a folder the test can list.
  setenv("TMPDIR", web.path.c_str(), 1);
  // Nothing is stored under this hash; the archive is expected to leave it out without failing.
  const std::string missing(64, 'd');
  // The first asset is named twice and the second has an upper-case ending, to test that
  // duplicates collapse and the spelling is kept.
  json::Value body{{"name", "My Campaign: Part 1!"},
                   {"files", {{"people/ana.html", "<p>Ana</p>"}, {"index.html", "<p>Home</p>"}}},
                   {"assets", {"asset:" + open_asset + ".png", "asset:" + open_asset + ".png",
                               "asset:" + player_asset + ".PNG", "asset:" + missing + ".png"}}};
  FullAnswer zip = post("/api/site/zip", json::write(body), gm_cookie);
  unsetenv("TMPDIR");
  ASSERT_EQ(zip.status, 200) << zip.body;
  // Waits for the condition, since the archive may be removed slightly after the client has the
  // whole body.
  EXPECT_TRUE(testing::turns_false([&] { return !wiki_work_files(web.path).empty(); }));
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_EQ(zip.header("content-disposition"), "attachment; filename=\"wiki.zip\"");

  const fs::path file = web.path / "got.zip";
  std::ofstream(file, std::ios::binary) << zip.body;
  // Reads the archive with Python's zipfile, so the server's own code doesn't judge its output.
  auto listing = test_support::run_shell(
      "python3 -c \"import zipfile,sys\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type, i.date_time)\" " +
      file.string());
  ASSERT_EQ(listing.exit_code, 0);
  // Method 8 is deflate, used for pages, and 0 is stored, used for pictures. Index.html comes
  // first although the body names it second, and every entry has the fixed date 1980-01-01, the
  // earliest a zip can hold.
  EXPECT_EQ(listing.output,
            "MyCampaignPart1/index.html 8 (1980, 1, 1, 0, 0, 0)\n"
            "MyCampaignPart1/people/ana.html 8 (1980, 1, 1, 0, 0, 0)\n"
            "MyCampaignPart1/assets/" + open_asset + ".png 0 (1980, 1, 1, 0, 0, 0)\n"
            "MyCampaignPart1/assets/" + player_asset + ".PNG 0 (1980, 1, 1, 0, 0, 0)\n");
  // Unpacks every entry in memory and compares its checksum, which the listing alone doesn't do.
  EXPECT_EQ(test_support::run_shell("unzip -tq " + file.string() + " >/dev/null").exit_code, 0);

  // Both paths are bad and "b!.html" is written first, yet the error names "a!.html": the paths
  // are judged in sorted order.
  json::Value bad{{"name", "x"}, {"files", {{"b!.html", ""}, {"a!.html", ""}}}, {"assets", json::Value::array()}};
  EXPECT_EQ(post("/api/site/zip", json::write(bad), gm_cookie).body, error_of(R"(\"a!.html\" isn't a page path)"));
  json::Value bad_asset{{"name", "x"}, {"files", json::Value::object()}, {"assets", {"asset:abc.png"}}};
  EXPECT_EQ(post("/api/site/zip", json::write(bad_asset), gm_cookie).body, error_of(R"(\"asset:abc.png\" isn't an asset)"));
  // The body may also be an array holding the members in order, and an empty site still makes a
  // valid answer.
  EXPECT_EQ(post("/api/site/zip", R"(["x",{},[]])", gm_cookie).status, 200);
  // Here "files" is missing, which is a 422, unlike the badly formed values above.
  EXPECT_EQ(post("/api/site/zip", R"({"name":"x","assets":[]})", gm_cookie).status, 422);
}

// A download dropped midway leaves no archive behind either.
TEST_F(PublishTest, AnAbandonedWikiZipLeavesNoFile) {
  // A large stored asset, packed as it is: far more than the socket buffers hold.
  const std::string large_hash(64, 'e');
  // The hash is made up and doesn't match the content; the archive needs only a large file in that
  // place.
  const fs::path object = state->assets.object_path(assets::parse_content_hash(large_hash).value());
  fs::create_directories(object.parent_path());
  { std::ofstream(object, std::ios::binary) << std::string(32 * 1024 * 1024, 'x'); }
  json::Value body{{"name", "big"}, {"files", {{"index.html", "<p>Home</p>"}}}, {"assets", {"asset:" + large_hash + ".png"}}};
  setenv("TMPDIR", web.path.c_str(), 1);
  const std::string text = json::write(body);
  // The status arrives ahead of the body, so it is 200 even though the client then drops the
  // download.
  int status = testing::abandon_download(port, "POST", "/api/site/zip", gm_cookie, text);
  unsetenv("TMPDIR");
  EXPECT_EQ(status, 200);
  // Removal must not depend on the last byte being sent.
  EXPECT_TRUE(testing::turns_false([&] { return !wiki_work_files(web.path).empty(); }));
}

TEST(WikiZip, TopFoldersPagePathsAndReferences) {
  // Spaces and punctuation are dropped, not replaced.
  EXPECT_EQ(wiki_top_folder("My Campaign: Part 1!"), "MyCampaignPart1");
  // When no character is left, a fixed name stands in, so the archive always has a top folder.
  EXPECT_EQ(wiki_top_folder(" !?. "), "wiki");
  // Longer names are cut to 60 characters.
  EXPECT_EQ(wiki_top_folder(std::string(100, 'q')), std::string(60, 'q'));
  EXPECT_EQ(wiki_top_folder("a b-c_d"), "ab-c_d");
  // A page may be called "assets" or lie under "Assets/", since only the exact prefix "assets/" is
  // kept for the pictures.
  for (std::string_view good : {"index.html", "people/ana.html", "a-b_c/d.e.f", "assets", "Assets/x.html"})
    EXPECT_TRUE(is_page_path(good)) << good;
  // Empty segments, "." and ".." are refused, so a page can't land outside the top folder when
  // unpacked.
  for (std::string_view bad : {"", "/index.html", "a//b", "a/", "./a", "a/../b", "a b", "caf\xc3\xa9", "assets/x.html"})
    EXPECT_FALSE(is_page_path(bad)) << bad;
  // The longest accepted path has 200 characters.
  EXPECT_TRUE(is_page_path(std::string(200, 'p')));
  EXPECT_FALSE(is_page_path(std::string(201, 'p')));

  const std::string hash(64, 'a'), upper(64, 'A');
  auto parsed = parse_wiki_asset("asset:" + upper + ".PNG");
  ASSERT_TRUE(parsed);
  // The hash is read in either case and written in lower case, while the extension keeps its
  // spelling.
  EXPECT_EQ(assets::hash_hex(parsed->hash), hash);
  EXPECT_EQ(parsed->extension, "PNG");
  EXPECT_TRUE(parse_wiki_asset("asset:" + hash + ".png"));
  // In turn: an extension of nine letters, an empty one, 63 digits, a digit that isn't
  // hexadecimal, no prefix, two extensions and none.
  for (const std::string& bad : {"asset:" + hash + ".abcdefghi", "asset:" + hash + ".", "asset:" + hash.substr(1) + ".png",
                                 "asset:" + hash.substr(1) + "g.png", hash + ".png", "asset:" + hash + ".tar.gz",
                                 "asset:" + hash})
    EXPECT_FALSE(parse_wiki_asset(bad)) << bad;
}

// The view's exact text: the link's members in order, then the documents in their stored form.
TEST(PublishedViewText, EveryMemberInOrder) {
  // The short id is padded with zeros to 16 characters, as the expected text shows.
  Document entry = testing::doc("e1", DocKind::entry, R"({"name":"Lore"})");
  // The empty view shows that members are written even when empty or false; the second has quotes
  // to escape and two documents to separate by a comma.
  const std::pair<PublishedView, std::string_view> cases[] = {
      {PublishedView{"", "", "", false, false, false, {}},
       R"({"title":"","reader":"","system":"","maps":false,"timelines":false,"graph":false,"docs":[]})"},
      {PublishedView{"The \"Vale\"", "Ann", "dnd5e", true, false, true, {entry, entry}},
       R"({"title":"The \"Vale\"","reader":"Ann","system":"dnd5e","maps":true,"timelines":false,"graph":true,"docs":[)"
       R"({"id":"e100000000000000","kind":"entry","data":{"name":"Lore"},"ownership":{"default":"none"},"version":1},)"
       R"({"id":"e100000000000000","kind":"entry","data":{"name":"Lore"},"ownership":{"default":"none"},"version":1}]})"},
  };
  for (const auto& [view, expected] : cases) EXPECT_EQ(published_view_text(view), expected);
}

}  // namespace
}  // namespace kestu::server
