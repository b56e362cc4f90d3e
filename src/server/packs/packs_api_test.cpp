// The compendium routes on a real application state: the shipped built-in packs, an imported
// pack, a running dnd5e world with a GM and a player, gates included.
#include "server/packs/packs_api.hpp"

#include <gtest/gtest.h>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

#include <boost/asio/detached.hpp>
#include <cstdio>
#include <fstream>
#include <thread>
#include "server/packs/pack_file.hpp"
#include "server/packs/pack_test_support.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/systems/pack_rows.hpp"
#include "testing/shell.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;
using testing::pack_doc;

// SetUp runs before each test, so every test starts with the built-in packs, three users and a
// running dnd5e world. `admin` is a server administrator who never joins that world, which lets
// the tests tell the server gate from the membership gate.
struct PackRoutes : testing::AccountsFixture {
  std::string admin, gm, player, world;

  // The base class goes first because `state` and the user helpers come from it. The world has to
  // exist before it can be launched, and the player gets a role only once there is a world id to
  // hold it.
  void SetUp() override {
    AccountsFixture::SetUp();
    install_builtin_packs(*state);
    admin = add_user("Admin", true);
    gm = add_user("Gamemaster");
    player = add_user("Player");
    auto made = testing::run(create_world(*state, "Keep", "dnd5e", gm, std::nullopt));
    // Asserted before `made->id` is read, since reading the value of a failed result is undefined.
    // A fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_TRUE(made) << made.error().message;
    world = made->id;
    ASSERT_TRUE(testing::run(launch_world(*state, world)));
    set_role(world, player, Role::player);
  }

  // Publishes a row and file for a dnd5e pack tied to no world, with `players` true, so the
  // fixture's world offers it to the player while no choices are saved. Label, kind and the entry
  // count 0 are fixed whatever `docs` holds. An ASSERT here leaves only this helper, not the
  // calling test.
  void import_pack(std::string id, std::vector<Document> docs, std::string source = "Foundry: lore") {
    PackRow row{std::move(id), "Lore", "JournalEntry", "dnd5e", std::nullopt, std::move(source), std::nullopt, 0, true, 5};
    ASSERT_TRUE(publish_pack(*state, row, docs));
  }

  // Sends one request through a router built for this call, so the route's gates and input reading
  // run as well as its handler. Only `state` carries effects from one call to the next.
  http::Response call(std::string method, std::string target, const std::string& user,
                      std::optional<std::string> body = std::nullopt) {
    http::Request request;
    request.method = std::move(method);
    testing::set_target(request, std::move(target));
    // An empty cookie is left out altogether, so the request then goes without a cookie header
    // instead of with a blank one.
    if (const std::string cookie = session_cookie(user); !cookie.empty()) request.headers.add("cookie", cookie);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    http::Router router;
    add_routes(router, pack_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  // Keeps the order of the answer, so comparing with a vector checks the ordering too. A body that
  // doesn't parse records a failure and gives an empty list; that failure stays even where the
  // caller expects no ids.
  std::vector<std::string> ids_of(const http::Response& response) {
    std::vector<std::string> ids;
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    if (value)
      for (const auto& item : *value) ids.push_back(item["id"].get<std::string>());
    return ids;
  }
};

// The monsters pack is the one built-in pack a player may not browse: the player gets two of the
// three ids, the GM all three.
TEST_F(PackRoutes, AdministratorsListEveryPackMembersWhatTheirRoleMayBrowse) {
  EXPECT_EQ(call("GET", "/api/packs/all", player).body, R"({"error":"server admin only"})");
  EXPECT_EQ(ids_of(call("GET", "/api/packs/all", admin)),
            (std::vector<std::string>{"dnd5e.items", "dnd5e.monsters", "dnd5e.spells"}));
  // Being a server administrator opens `/api/packs/all` but not the world's own list, which asks
  // for membership.
  EXPECT_EQ(call("GET", "/api/packs", admin).body, R"({"error":"you are not a member of this game"})");
  EXPECT_EQ(ids_of(call("GET", "/api/packs", player)), (std::vector<std::string>{"dnd5e.items", "dnd5e.spells"}));
  auto for_gm = call("GET", "/api/packs", gm);
  EXPECT_EQ(ids_of(for_gm), (std::vector<std::string>{"dnd5e.items", "dnd5e.monsters", "dnd5e.spells"}));
  // Members in their order: the ten of the pack row, then browse and take.
  EXPECT_EQ(for_gm.body.rfind(
                R"x([{"id":"dnd5e.items","label":"Items","kind":"Item","system":"dnd5e","world":null,"source":"Built-in · SRD 5.1 / 5.2 · dnd5e 6.0.5 · r1","group":"SRD 5.1 (2014)","entries":)x",
                0),
            0u)
      << for_gm.body;
  EXPECT_NE(for_gm.body.find(R"x(,"players":true,"imported":)x"), std::string::npos);
  EXPECT_NE(for_gm.body.find(R"x(,"browse":true,"take":true},)x"), std::string::npos);
  // A pack the player may not browse gets the same answer as one that doesn't exist, so the reply
  // doesn't give away that it is there.
  EXPECT_EQ(call("GET", "/api/packs/dnd5e.monsters/index", player).body, R"({"error":"no such compendium"})");
  EXPECT_EQ(call("GET", "/api/packs/dnd5e.monsters/index", gm).status, 200);
}

TEST_F(PackRoutes, IndexFiltersOrdersAndPicksFields) {
  // The documents are passed out of order on purpose. `z` has sort 0 and comes first; `a` and `b`
  // share sort 1, and Alpha goes before beta. `p` has a parent, so the plain index leaves it out.
  import_pack("lore", {pack_doc("b", DocKind::journal, R"({"name":"beta","sort":1,"a":{"b":{"c":3}}})", {}, "Text"),
                       pack_doc("a", DocKind::actor, R"({"name":"Alpha","sort":1,"a":[1],"img":"x.png"})", {}, "text"),
                       pack_doc("z", DocKind::item, R"({"name":"first","sort":0})"),
                       pack_doc("p", DocKind::page, R"({"name":"inner"})", "b", "text")});
  auto all = call("GET", "/api/packs/lore/index", player);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"z", "a", "b"}));
  // `b` was stored as a journal, yet the index reports its kind as an entry.
  EXPECT_EQ(json::parse(all.body).value()[2]["kind"], "entry");
  // Types match by exact case: `Text` finds `b`, `text` finds `a`, and `TEXT` below finds neither.
  EXPECT_EQ(ids_of(call("GET", "/api/packs/lore/index?type=Text,text", player)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(call("GET", "/api/packs/lore/index?type=TEXT", player)), std::vector<std::string>{});
  // With `embedded=true` the list holds only nested documents, here the page `p`, with its
  // parent's id filled in.
  EXPECT_EQ(call("GET", "/api/packs/lore/index?embedded=true", player).body,
            R"([{"id":"p","kind":"page","type":"text","name":"inner","img":null,"folder":null,"parent":"b"}])");
  // The list has a padded name, an empty item and `a.b` twice: the padding is trimmed, the empty
  // item skipped and the repeat answered once, leaving five keys.
  auto fields = call("GET", "/api/packs/lore/index?fields=a.b,%20name%20,,a.b.c,a.0,img,a.b", player);
  ASSERT_EQ(fields.status, 200) << fields.body;
  auto items = json::parse(fields.body).value();
  // Alpha's `a` is the array `[1]`, and `a.0` is still null: a path steps through object members,
  // not array positions. A path that leads nowhere gives null instead of dropping the key.
  EXPECT_EQ(json::write(items[1]["fields"]), R"({"a.0":null,"a.b":null,"a.b.c":null,"img":"x.png","name":"Alpha"})");
  EXPECT_EQ(json::write(items[2]["fields"]), R"({"a.0":null,"a.b":{"c":3},"a.b.c":3,"img":null,"name":"beta"})");

  struct RefusedQuery {
    const char* query;
    int status;
  };
  // Builds `f0` to `f15`, exactly `max_index_fields` paths, which must pass. Adding `f16` at the
  // end of the test makes seventeen and is refused.
  std::string sixteen = "f0";
  for (int i = 1; i < 16; ++i) sixteen += ",f" + std::to_string(i);
  EXPECT_EQ(call("GET", "/api/packs/lore/index?fields=" + sixteen, player).status, 200);
  // A space inside a path is refused, unlike the padding around `name` above. `embedded` must be a
  // single readable boolean, so a repeated parameter is an error and neither value wins.
  const RefusedQuery refusals[] = {
      {"?fields=a-b", 400}, {"?fields=a%20b", 400}, {"?embedded=maybe", 400}, {"?embedded=true&embedded=false", 400}};
  for (const auto& each : refusals)
    EXPECT_EQ(call("GET", std::string("/api/packs/lore/index") + each.query, player).status, each.status) << each.query;
  EXPECT_EQ(call("GET", "/api/packs/lore/index?fields=" + sixteen + ",f16", player).body, R"({"error":"bad fields"})");
}

TEST_F(PackRoutes, EntriesReachPlayersWithoutTheirSecrets) {
  import_pack("lore", {pack_doc("e", DocKind::entry,
                                R"({"name":"Keep","body":{"html":"<p>a</p><div class=\"secret\" id=\"s\"><p>b</p></div>"}})")});
  auto for_player = call("GET", "/api/packs/lore/entries/e", player);
  ASSERT_EQ(for_player.status, 200) << for_player.body;
  // Looking for the word `secret` in the whole body shows that the wrapping div went too, not just
  // the paragraph inside it.
  EXPECT_EQ(for_player.body.find("secret"), std::string::npos) << for_player.body;
  auto for_gm = call("GET", "/api/packs/lore/entries/e", gm);
  // The body is raw JSON, where the quotes of the HTML are escaped, so the search text needs a
  // backslash before each quote.
  EXPECT_NE(for_gm.body.find("<div class=\\\"secret\\\" id=\\\"s\\\"><p>b</p></div>"), std::string::npos) << for_gm.body;
  EXPECT_EQ(call("GET", "/api/packs/lore/entries/nothing", gm).body, R"({"error":"no such entry"})");
  // Only the file goes and the row stays, so the request passes the visibility check and fails
  // when the file is to be read.
  fs::remove(pack_file_path(folder, "lore"));
  EXPECT_EQ(call("GET", "/api/packs/lore/entries/e", gm).body, R"({"error":"pack file missing"})");
}

// A pack written in the older journal-and-page shape: the entry route answers entries, and the
// page's secret section is taken out for a player like any entry's.
TEST_F(PackRoutes, JournalsInAPackArriveAsEntriesWithoutTheirSecrets) {
  import_pack("lore", {pack_doc("j", DocKind::journal, R"({"name":"Keep","pages":["p"]})"),
                       pack_doc("p", DocKind::page,
                                R"({"name":"Hall","text":{"content":"<p>a</p><div class=\"secret\" id=\"s\"><p>b</p></div>"}})",
                                "j", "text")});
  // Pointers are used so that `user == &gm` can tell below which of the two is asking.
  for (const std::string* user : {&player, &gm}) {
    auto read = call("GET", "/api/packs/lore/entries/j", *user);
    ASSERT_EQ(read.status, 200) << read.body;
    auto docs = json::parse(read.body).value();
    // Asking for the journal brings its page along as a second document, linked to it by `parent`.
    ASSERT_EQ(docs.size(), 2u) << read.body;
    EXPECT_EQ(docs[0]["id"], "j");
    EXPECT_EQ(docs[0]["kind"], "entry");
    EXPECT_EQ(docs[1]["id"], "p");
    EXPECT_EQ(docs[1]["kind"], "entry");
    EXPECT_EQ(docs[1]["parent"], "j");
    // The page was stored with its HTML under `text.content`; the answer carries it under
    // `body.html`, where entries keep theirs.
    const std::string html = docs[1]["data"]["body"]["html"].get<std::string>();
    EXPECT_NE(html.find("<p>a</p>"), std::string::npos) << html;
    // Compares two booleans, so it fails both when a player sees the secret and when the GM misses
    // it.
    EXPECT_EQ(html.find("<p>b</p>") != std::string::npos, user == &gm) << html;
  }
}

TEST_F(PackRoutes, DeletionRules) {
  import_pack("mine", {pack_doc("x", DocKind::item, "{}")});
  import_pack("gone", {});
  import_pack("homebrew.gear", {}, "Built system · Home 1");
  // Leaves a row without a file: deleting such a pack must still succeed, or the row could never
  // be cleared.
  fs::remove(pack_file_path(folder, "gone"));
  struct Case {
    const char* id;
    const std::string& user;
    int status;
    const char* body;
  };
  // The cases run in order on one state. `mine` is first refused to the player and must survive
  // that, since a later case deletes it as the administrator.
  const Case cases[] = {
      {"mine", player, 403, R"({"error":"server admin only"})"},
      {"nothing", admin, 404, R"({"error":"no such compendium"})"},
      {"dnd5e.items", admin, 403, R"({"error":"built-in compendiums come with Kestu and can't be removed"})"},
      {"homebrew.gear", admin, 403,
       R"({"error":"a built system's packs are part of it: change them in the Divide Zoravuz"})"},
      {"mine", admin, 204, ""},
      {"gone", admin, 204, ""},
  };
  for (const auto& each : cases) {
    auto response = call("DELETE", std::string("/api/packs/") + each.id, each.user);
    EXPECT_EQ(response.status, each.status) << each.id;
    EXPECT_EQ(response.body, each.body) << each.id;
  }
  EXPECT_FALSE(fs::exists(pack_file_path(folder, "mine")));
  // `mine` and `gone` have left the list, while the refused deletions kept `homebrew.gear` and all
  // the built-in packs.
  EXPECT_EQ(ids_of(call("GET", "/api/packs/all", admin)),
            (std::vector<std::string>{"homebrew.gear", "dnd5e.items", "dnd5e.monsters", "dnd5e.spells"}));
}

TEST_F(PackRoutes, DeletingAnImportThatTookABuiltInIdBringsTheBuiltInBack) {
  // Publishing under a built-in id replaces that pack's row, whose source is now the Foundry one,
  // so the deletion isn't refused as it is for a built-in pack.
  import_pack("dnd5e.spells", {pack_doc("x", DocKind::item, "{}")});
  ASSERT_EQ(call("DELETE", "/api/packs/dnd5e.spells", admin).status, 204);
  auto held = state->db.hold();
  auto row = pack_by_id(held.connection, "dnd5e.spells");
  // Two checks in one: the query must have worked, and it must have found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->source.starts_with("Built-in"));
  // The import held a single entry, so a count other than 1 shows that the file was put back along
  // with the row.
  EXPECT_NE(testing::sqlite3_shell(pack_file_path(folder, "dnd5e.spells"), "SELECT count(*) FROM entries"), "1\n");
}

TEST_F(PackRoutes, AFileThatCannotBeRemovedFailsTheDeletionAndKeepsTheRow) {
  import_pack("stuck", {});
  const fs::path file = pack_file_path(folder, "stuck");
  // The regular file has to go first, because no folder can be created beneath a path that is a
  // file.
  fs::remove(file);
  fs::create_directories(file / "inside");  // a non-empty folder in the file's place
  auto response = call("DELETE", "/api/packs/stuck", admin);
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.body.find("Directory not empty"), std::string::npos) << response.body;
  // The row must outlast the failed removal, so that the pack stays listed and the deletion can be
  // tried again.
  auto held = state->db.hold();
  auto row = pack_by_id(held.connection, "stuck");
  EXPECT_TRUE(row && *row);
}

TEST_F(PackRoutes, WorldContentChoices) {
  EXPECT_EQ(call("GET", "/api/world/content", player).body, R"({"error":"only a GM can change the world's content"})");
  // This dnd5e pack belongs to no world, so it fits the running one. The request below doesn't
  // mention it, and it must come back turned off and new.
  import_pack("world-free", {});  // a pack of another system
  {
    // The block gives the database back before the next route call, which needs it too.
    auto held = state->db.hold();
    PackRow other{"pf2e.x", "X", "Item", "pf2e", std::nullopt, "Foundry: x", std::nullopt, 0, true, 1};
    ASSERT_TRUE(upsert_pack(held.connection, other));
  }
  // A choice may be written as the array `[on, browse, take]` or as an object, and both forms are
  // mixed here. A pack of another system and an unknown id don't make the request fail.
  auto stored = call("PUT", "/api/world/content", gm,
                     R"({"ruleset":"srd51","packs":{"dnd5e.items":[true,false,false],"pf2e.x":{"on":true,"browse":true,"take":true},"nothing":[true,true,true]}})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto offer = json::parse(stored.body).value();
  EXPECT_EQ(offer["ruleset"], "srd51");
  EXPECT_EQ(offer["legacy"], false);
  for (const auto& pack : offer["packs"]) {
    // `pf2e.x` was sent as turned on, but a pack that doesn't fit the world is never offered,
    // whatever the saved choices say.
    EXPECT_NE(pack["id"], "pf2e.x");
    if (pack["id"] == "dnd5e.items") {
      EXPECT_EQ(pack["on"], true);
      EXPECT_EQ(pack["browse"], false);
      EXPECT_EQ(pack["new"], false);
    } else {
      EXPECT_EQ(pack["on"], false) << pack["id"];
      EXPECT_EQ(pack["new"], true) << pack["id"];
    }
  }
  EXPECT_EQ(call("GET", "/api/world/content", gm).body, stored.body);
  // Items was saved as on but not browsable: the GM still sees it, while the player's list is
  // empty.
  EXPECT_EQ(ids_of(call("GET", "/api/packs", gm)), std::vector<std::string>{"dnd5e.items"});
  EXPECT_EQ(ids_of(call("GET", "/api/packs", player)), std::vector<std::string>{});

  // Ruleset ids are compared by exact case, so `SRD51` is not the `srd51` accepted above.
  EXPECT_EQ(call("PUT", "/api/world/content", gm, R"({"ruleset":"SRD51","packs":{}})").body,
            R"({"error":"that system has no such ruleset"})");
  // An object choice must have all its members, here `take` is missing. In the next request
  // `packs` is missing, which is required while `ruleset` may be left out.
  EXPECT_EQ(call("PUT", "/api/world/content", gm, R"({"packs":{"dnd5e.items":{"on":true,"browse":true}}})").status, 422);
  EXPECT_EQ(call("PUT", "/api/world/content", gm, R"({"ruleset":"srd51"})").status, 422);
  // None of the three refused requests changed what was stored.
  EXPECT_EQ(call("GET", "/api/world/content", gm).body, stored.body);
}

// The same routes on a real socket, asked by a Python client.
TEST_F(PackRoutes, OverAnHttpSocket) {
  import_pack("lore", {pack_doc("e", DocKind::entry,
                                R"({"name":"Keep","body":{"html":"<p>a</p><div class=\"secret\" id=\"s\"><p>b</p></div>"}})")});
  import_pack("mine", {});
  boost::asio::io_context runtime(1);
  // Port 0 lets the system pick a free port, which is read back with `bound_port` for the client's
  // command line.
  auto server = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  auto router = std::make_shared<http::Router>();
  add_routes(*router, pack_routes());
  // Spawned before the thread starts, because `run` returns at once when the context has no work.
  boost::asio::co_spawn(runtime, http::serve(server, std::shared_ptr<const http::Router>(router), state),
                        boost::asio::detached);
  // The server needs its own thread, since `run_shell` below blocks this one until the client has
  // finished.
  std::thread serving([&runtime] { runtime.run(); });
  const std::uint16_t port = http::bound_port(*server);
  // urllib raises an error for a 4xx status, so `ask` catches it and prints status and body in the
  // same form as for a success.
  const std::string script =
      "import sys, urllib.request as u\n"
      "port, player, admin = sys.argv[1:4]\n"
      "def ask(method, path, cookie):\n"
      "  r = u.Request('http://127.0.0.1:%s%s' % (port, path), method=method, headers={'cookie': cookie})\n"
      "  try:\n"
      "    with u.urlopen(r) as a: return '%d %s' % (a.status, a.read().decode())\n"
      "  except u.HTTPError as e: return '%d %s' % (e.code, e.read().decode())\n"
      "print(ask('GET', '/api/packs/lore/entries/e', player))\n"
      "print(ask('DELETE', '/api/packs/dnd5e.items', admin))\n"
      "print(ask('DELETE', '/api/packs/mine', admin))\n";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before Python opens it.
  std::ofstream(folder / "peer.py") << script;
  const std::string command =
      "python3 '" + (folder / "peer.py").string() + "' " + std::to_string(port) + " '" + session_cookie(player) + "' '" +
      session_cookie(admin) + "'";
  const std::string out = kestu::test_support::run_shell(command).output;
  // Stopping comes before joining: the server keeps waiting for connections, so `run` would not
  // return by itself and the join would hang.
  runtime.stop();
  serving.join();
  EXPECT_EQ(out.rfind("200 [{\"id\":\"e\"", 0), 0u) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // A 204 has no body, so its line is the status and a trailing space.
  EXPECT_NE(out.find("\n403 {\"error\":\"built-in compendiums come with Kestu and can't be removed\"}\n204 \n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kestu::server
