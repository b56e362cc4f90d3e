// Content packs over real HTTP: a server on loopback, curl as the client, zips made by the zip
// tool from real folders.
#include "server/catalogue/content_api.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/startup/loopback_test_fixture.hpp"
#include "testing/shell.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::write_file;

std::string run_command(const std::string& command) { return kestu::test_support::run_shell(command).output; }

using testing::Answer;

// Fixture shared by these tests: a real server with one built-in theme, "dusk", on disk, nothing
// installed yet, and one session cookie each for an admin and a player. Tests change packs either
// through the routes or by writing folders and reloading the registry.
struct ContentRoutes : testing::LoopbackFixture {
  std::string admin_cookie;
  std::string player_cookie;
  fs::path builtin;
  fs::path installed;

  void SetUp() override {
    AccountsFixture::SetUp();
    builtin = folder / "packs";
    installed = folder / "content";
    write_theme(builtin / "dusk", "dusk", "Dusk (built in)");
    // The registry is a loaded view of the two folders, not a live one, so a test that writes pack
    // folders by hand has to load it again before the server knows of them.
    state->content.registry = load_content_packs(builtin, installed);
    admin_cookie = cookie_for(add_user("Admin", true));
    player_cookie = cookie_for(add_user("Player"));
    // With the web client, whose page answers every path no route takes.
    write_file(folder / "web" / "index.html", "<!doctype html>client");
    start_serving(folder / "web");
  }

  std::string cookie_for(const std::string& user) { return session_cookie(user); }

  // `extra` is pasted between the theme object and the closing brace, so it must be empty or start
  // with a comma, as in `,"dependencies":[...]`. Title and id are pasted unescaped and must hold
  // no quotes or backslashes.
  static void write_theme(const fs::path& pack, std::string_view id, std::string_view title,
                          std::string_view extra = "") {
    write_file(pack / "theme.css", fmt::format("/* {} */", title));
    write_file(pack / "pack.json",
               fmt::format(R"({{"id":"{}","type":"theme","version":"1.0.0","title":"{}","theme":{{"css":"theme.css","modes":["dark"]}}{}}})",
                           id, title, extra));
  }

  // A zip of `tree` made by the zip tool.
  fs::path zip_of(const fs::path& tree) {
    // Named after the tree's last folder and placed beside it: `folder/upload` gives
    // `folder/upload.zip`. Being outside the tree, the archive can't pack itself.
    auto zip = folder / (tree.filename().string() + ".zip");
    // The zip tool updates an existing archive instead of starting over, so entries deleted from
    // the tree would survive a second call for the same tree.
    fs::remove(zip);
    // Changing into the tree first makes the entry names relative to it, which decides whether
    // pack.json sits at the zip's root or one folder down.
    EXPECT_EQ(std::system(fmt::format("cd '{}' && zip -qr '{}' .", tree.string(), zip.string()).c_str()), 0);
    return zip;
  }

  // Sends one request and waits for the answer: the body goes to a file and the status code to
  // standard output, so neither has to be parsed out of the other. An empty `cookie` sends the
  // request signed out.
  Answer curl(std::string_view method, std::string_view path, const std::string& cookie,
              std::optional<fs::path> upload = std::nullopt, std::string_view flags = "") {
    auto body_file = folder / "answer.body";
    // An answer without a body may leave the file unwritten, and the previous request's body would
    // then be read as this one's.
    fs::remove(body_file);
    std::string command = fmt::format("curl -s {} -X {} -o '{}' -w '%{{http_code}}' 'http://127.0.0.1:{}{}'", flags,
                                      method, body_file.string(), port, path);
    if (!cookie.empty()) command += fmt::format(" -b '{}'", cookie);
    // `--data-binary` sends the zip byte for byte; curl's plain `-d` would strip line breaks from
    // it.
    if (upload) command += fmt::format(" -H 'content-type: application/zip' --data-binary '@{}'", upload->string());
    Answer answer;
    // When no answer arrives curl prints 000, which becomes status 0 and so fails whichever status
    // the test expects.
    answer.status = std::atoi(run_command(command).c_str());
    std::ifstream in(body_file, std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return answer;
  }

  // The installed root holds exactly these folders (work folders would show here).
  void expect_installed(std::vector<std::string> names) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error code overload a missing folder counts as an empty one, so
    // `expect_installed({})` also holds before the first install has made the root.
    for (const auto& entry : fs::directory_iterator(installed, error)) found.push_back(entry.path().filename().string());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::ranges::sort(found);
    std::ranges::sort(names);
    EXPECT_EQ(found, names);
  }

  // Looks in the server's own registry under a shared lock, since requests are handled while the
  // test runs. The handle is null when no pack has the id.
  ContentPackHandle registered(std::string_view id) {
    std::shared_lock lock(state->content.lock);
    return find_content_pack(state->content.registry, id);
  }
};

// One pack goes through its whole life, each step relying on the state the last one left: refused,
// installed, conflicting, replaced, failing to be replaced, needed by another pack, removed.
TEST_F(ContentRoutes, InstallReplaceAndRemove) {
  // pack.json in one top folder beside a README: installed under the manifest's id.
  auto tree = folder / "upload";
  write_theme(tree / "top-folder", "dusk", "Dusk");
  write_file(tree / "README", "read me");
  auto zip = zip_of(tree);

  // The refused upload comes first on purpose: had it installed anything, the admin's identical
  // upload below would get 409 instead of 200.
  EXPECT_EQ(curl("POST", "/api/content", player_cookie, zip).status, 403);
  auto first = curl("POST", "/api/content", admin_cookie, zip);
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole body is compared, which pins the key order and shows that fields absent from the
  // manifest, such as author, are listed as empty strings.
  EXPECT_EQ(first.body,
            R"({"id":"dusk","type":"theme","version":"1.0.0","title":"Dusk","author":"","license":"","description":"",)"
            R"("dependencies":[],"problems":[],"removable":true,"theme":{"css":"theme.css","modes":["dark"]}})");
  expect_installed({"dusk"});
  EXPECT_TRUE(registered("dusk")->installed);  // the built-in theme of that id is hidden

  auto again = curl("POST", "/api/content", admin_cookie, zip);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"a pack \"dusk\" is already installed"})");
  // "dusk" is already installed here, so 400 rather than 409 shows that a malformed `replace`
  // value is refused ahead of the conflict.
  EXPECT_EQ(curl("POST", "/api/content?replace=maybe", admin_cookie, zip).status, 400);

  write_theme(tree / "top-folder", "dusk", "Dusk 2");
  zip = zip_of(tree);
  auto replaced = curl("POST", "/api/content?replace=true", admin_cookie, zip);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_THAT(replaced.body, HasSubstr(R"("title":"Dusk 2")"));
  // Still a single folder: neither the replaced pack nor a work folder stays behind.
  expect_installed({"dusk"});

  // A replace whose move fails keeps the old pack, on disk and registered.
  state->content.move_folder = [this](const fs::path& from, const fs::path& to) {
    // Only the move of the freshly unpacked folder into its final place fails. Other moves,
    // including one that puts the old pack back at the same place, still go through; failing them
    // too would make the rollback impossible to observe.
    if (to == installed / "dusk" && from.string().find("/.unpack-") != std::string::npos)
      return std::make_error_code(std::errc::no_space_on_device);
    return rename_folder(from, to);
  };
  write_theme(tree / "top-folder", "dusk", "Dusk 3");
  zip = zip_of(tree);
  auto failed = curl("POST", "/api/content?replace=true", admin_cookie, zip);
  EXPECT_EQ(failed.status, 500) << failed.body;
  expect_installed({"dusk"});
  // "Dusk 2" is checked in the registry and then in the manifest on disk, because a failed replace
  // could leave the two disagreeing.
  EXPECT_EQ(registered("dusk")->manifest.title, "Dusk 2");
  EXPECT_EQ(read_pack_manifest(installed / "dusk")->title, "Dusk 2");
  state->content.move_folder = rename_folder;

  // An adventure that needs the theme blocks its removal; an optional need would not.
  auto adventure = folder / "adventure";
  write_file(adventure / "documents.json", "[]");
  write_file(adventure / "pack.json",
             R"({"id":"keep","type":"adventure","version":"1.0.0","title":"The Keep","dependencies":[{"id":"dusk","version":"^1"}],)"
             R"("adventure":{"documents":"documents.json","system":"generic"}})");
  ASSERT_EQ(curl("POST", "/api/content", admin_cookie, zip_of(adventure)).status, 200);
  auto blocked = curl("DELETE", "/api/content/dusk", admin_cookie);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, R"({"error":"The Keep needs it"})");

  EXPECT_EQ(curl("DELETE", "/api/content/keep", player_cookie).status, 403);
  // The adventure has to go first: once it is removed nothing needs "dusk", and the same request
  // that got 409 above succeeds.
  EXPECT_EQ(curl("DELETE", "/api/content/keep", admin_cookie).status, 204);
  EXPECT_EQ(curl("DELETE", "/api/content/dusk", admin_cookie).status, 204);
  expect_installed({});
  ASSERT_TRUE(registered("dusk"));
  EXPECT_FALSE(registered("dusk")->installed);  // the built-in theme is back
  // The id is registered again, yet the answer is 404: removal reaches installed packs only, never
  // built-in ones.
  auto builtin_removal = curl("DELETE", "/api/content/dusk", admin_cookie);
  EXPECT_EQ(builtin_removal.status, 404);
  EXPECT_EQ(builtin_removal.body, R"({"error":"no installed pack with that id"})");
}

TEST_F(ContentRoutes, RefusedUploadsLeaveNothingBehind) {
  auto missing_dependency = folder / "needs";
  // The pack names itself as a dependency along with one that is absent. Both are reported, so a
  // pack can't satisfy its own need. In the expected "Needs needs isn't installed" the first word
  // is the title and the second the dependency's id.
  write_theme(missing_dependency, "needs", "Needs", R"(,"dependencies":[{"id":"needs"},{"id":"core-rules","version":"^2.0.0"}])");
  auto no_manifest = folder / "nomanifest";
  // Two top folders, so there is no "only folder" in which to look for a manifest.
  write_file(no_manifest / "a" / "x.css", "x");
  write_file(no_manifest / "b" / "y.css", "y");
  auto png = folder / "image.png";
  // A PNG signature sent with the zip content type, so the refusal has to come from the bytes and
  // not from the header.
  write_file(png, "\x89PNG\r\n\x1a\n");

  struct Case {
    fs::path upload;
    int status;
    std::string body;
  };
  // An empty `body` means that only the start of the message is checked, because the rest is the
  // detail of why the zip couldn't be read.
  const Case cases[] = {
      {zip_of(missing_dependency), 409, R"({"error":"Needs needs isn't installed, core-rules isn't installed"})"},
      {zip_of(no_manifest), 400, R"x({"error":"the zip has no pack.json (at its root or in its only folder)"})x"},
      {png, 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = curl("POST", "/api/content", admin_cookie, c.upload);
    EXPECT_EQ(answer.status, c.status) << c.upload;
    if (!c.body.empty()) EXPECT_EQ(answer.body, c.body);
    else EXPECT_THAT(answer.body, HasSubstr("not a zip: "));
    expect_installed({});
  }
  EXPECT_FALSE(registered("needs"));
  // Reading the listing takes a session but no admin rights: 401 signed out, 200 for the player.
  EXPECT_EQ(curl("GET", "/api/content", "").status, 401);
  auto listing = curl("GET", "/api/content", player_cookie);
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr(R"("id":"dusk","type":"theme")"));
  EXPECT_THAT(listing.body, HasSubstr(R"("type":"system")"));
}

// A pack is usable when registered and its listing entry has no problems, theme packs too.
TEST_F(ContentRoutes, UsablePacksHaveNoProblems) {
  // Written straight into the installed folder, because the install route would refuse a pack with
  // a missing dependency.
  write_file(installed / "lost" / "documents.json", "[]");
  write_file(installed / "lost" / "pack.json",
             R"({"id":"lost","type":"adventure","version":"1.0.0","title":"Lost","dependencies":[{"id":"nowhere"}],)"
             R"("adventure":["documents.json","generic"]})");
  state->content.registry = load_content_packs(builtin, installed);

  auto listing = testing::run(list_content_packs(*state));
  ASSERT_TRUE(listing);
  auto lost = std::ranges::find(*listing, std::string("lost"), &ContentInfo::id);
  ASSERT_NE(lost, listing->end());
  EXPECT_EQ(lost->problems, std::vector<std::string>{"nowhere isn't installed"});
  EXPECT_TRUE(lost->removable);

  // An unusable pack is a successful result holding a null handle, not an error, so the outer
  // result is expected to succeed even for "lost" and "absent".
  auto usable = [&](std::string_view id) {
    auto found = testing::run(find_usable_pack(*state, id));
    EXPECT_TRUE(found);
    return found ? *found : nullptr;
  };
  EXPECT_FALSE(usable("lost"));
  EXPECT_FALSE(usable("absent"));
  ASSERT_TRUE(usable("dusk"));
  EXPECT_FALSE(usable("dusk")->installed);
}

TEST_F(ContentRoutes, ThemeFilesByPath) {
  // These names probe the path rules: upper-case extensions, a folder that looks like a file, a
  // name that is nothing but an extension, and one without any. `secret.css` really exists beside
  // the pack, so its 404 can't come from a missing file.
  write_file(builtin / "dusk" / "fonts.WOFF2" / "a.WOFF2", "font");
  write_file(builtin / "dusk" / "notes.TXT", "notes");
  write_file(builtin / "dusk" / ".css", "hidden");
  write_file(builtin / "dusk" / "README", "plain");
  write_file(builtin / "secret.css", "outside");
  auto adventure = installed / "keep";
  write_file(adventure / "documents.json", "[]");
  write_file(adventure / "pack.json",
             R"({"id":"keep","type":"adventure","version":"1.0.0","title":"Keep","adventure":["documents.json","generic"]})");
  state->content.registry = load_content_packs(builtin, installed);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A dot segment is refused directly after the pack id but accepted deeper in the path. Ids match
  // by case, so "Dusk" isn't "dusk", and "keep" is refused although its file exists, because it is
  // no theme.
  const Case cases[] = {
      {"/content/dusk/theme.css", 200, "/* Dusk (built in) */"},
      {"/content/dusk/fonts.WOFF2/a.WOFF2", 200, "font"},
      {"/content/dusk/fonts.WOFF2/./a.WOFF2", 200, "font"},
      {"/content/dusk/notes.TXT", 200, "notes"},
      {"/content/dusk/../secret.css", 404, R"({"error":"not found"})"},
      {"/content/dusk/%2E%2E/secret.css", 404, R"({"error":"not found"})"},
      {"/content/dusk/./theme.css", 404, R"({"error":"not found"})"},
      {"/content/dusk/.css", 404, R"({"error":"not found"})"},
      {"/content/dusk/README", 404, R"({"error":"not found"})"},
      {"/content/dusk/fonts.WOFF2", 404, R"({"error":"not found"})"},
      {"/content/Dusk/theme.css", 404, R"({"error":"not found"})"},
      {"/content/keep/documents.json", 404, R"({"error":"not found"})"},
      // An empty file path is the route's, not the web client's.
      {"/content/dusk/", 404, R"({"error":"not found"})"},
      {"/content/absent/", 404, R"({"error":"not found"})"},
      {"/content/dusk//", 404, R"({"error":"not found"})"},
      {"/elsewhere/", 200, "<!doctype html>client"},
  };
  for (const auto& c : cases) {
    // Without `--path-as-is` curl would resolve `/../` and `/./` itself and the server would never
    // see them. No cookie is sent, so theme files are served without a session.
    auto answer = curl("GET", c.path, "", std::nullopt, "--path-as-is");
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  // Header names compared without case, as HTTP compares them.
  auto lowered = [](std::string text) {
    // Taken as unsigned char because `std::tolower` is undefined for negative values.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  auto headers = lowered(run_command(fmt::format("curl -s -i 'http://127.0.0.1:{}/content/dusk/fonts.WOFF2/a.WOFF2'", port)));
  EXPECT_THAT(headers, HasSubstr("content-type: font/woff2\r\n"));
  EXPECT_THAT(headers, HasSubstr("cache-control: no-cache\r\n"));
  EXPECT_THAT(headers, HasSubstr("x-content-type-options: nosniff\r\n"));
  auto text = lowered(run_command(fmt::format("curl -s -i 'http://127.0.0.1:{}/content/dusk/notes.TXT'", port)));
  EXPECT_THAT(text, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
}

}  // namespace
}  // namespace kestu::server
