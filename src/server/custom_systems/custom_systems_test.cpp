// The custom-systems routes on a real application state: built folders on disk, a restart,
// a running world with a connected session, compendium rows, and one peer over a socket.
#include "server/custom_systems/custom_systems.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/detached.hpp>

#include "server/accounts/auth_test_fixture.hpp"
#include "server/db/server_db.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/session/outbox.hpp"
#include "server/session/session_table.hpp"
#include "server/systems/pack_rows.hpp"
#include "shared/unicode.hpp"
#include "testing/captured_log.hpp"
#include "testing/shell.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

// Several tests edit this text by searching it, so its exact spelling matters: the first `"hero"`
// must stay the key under actorTypes, and the gear pack must keep its `"kind": "Item", "docs":
// []}` ending. The padded title and the unsorted keys in `extra` are deliberate, as they show what
// is normalised on the way to disk and what is kept.
const std::string hunt_definition = R"({
  "id": "space-hunt", "title": "  Space Hunt  ", "version": "1.0", "author": "Ana", "extra": {"z": 1, "a": 2},
  "initiative": {"order": "low"}, "languages": "tongues",
  "actorTypes": {"hero": {"label": "Hero", "fields": [{"key": "hp", "kind": "resource"}, {"key": "brave", "kind": "checkbox"}]}},
  "itemTypes": {"gear": {"label": "Gear", "fields": [{"key": "weight", "kind": "number"}]}},
  "rulesets": [{"id": "core", "label": "Core", "settings": {"dice": "d6"}}],
  "packs": [{"name": "monsters", "label": "Monsters", "kind": "Actor",
             "docs": [{"id": "m1", "kind": "actor", "type": "hero", "data": {"name": "Grub"}}]},
            {"name": "gear", "label": "Gear", "kind": "Item", "docs": []}]
})";

using test_support::read_file;

// Each test gets its own users and a state it may damage or replace. The helpers look `state` up
// when they are called, so they go on working after a test swaps in a reopened one.
struct CustomSystemRoutes : testing::AccountsFixture {
  std::string admin, gm;

  // The base SetUp has to come first, because add_user needs what it prepares. The strings
  // returned here are what session_cookie, create_world and SessionUser take as the user.
  void SetUp() override {
    AccountsFixture::SetUp();
    admin = add_user("Admin", true);
    gm = add_user("Gamemaster");
  }

  fs::path built() const { return folder / "systems"; }

  // Dispatches one request through a fresh router without a socket, so gates, path decoding and
  // handlers run in the calling test. An empty `user` sends no cookie, which is the signed-out
  // case; a missing body also leaves out the content type.
  http::Response call(std::string method, std::string path, const std::string& user,
                      std::optional<std::string> body = std::nullopt) {
    http::Request request;
    request.method = std::move(method);
    // `target` takes a copy before the next line moves `path` away; swapping the two would leave
    // the target with a moved-from string.
    request.target = path;
    request.path = std::move(path);
    if (!user.empty()) request.headers.add("cookie", session_cookie(user));
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    http::Router router;
    add_routes(router, custom_system_routes());
    return testing::run(http::dispatch(router, state, request));
  }

  // Reads the pack rows straight from the database, to compare them with what the definition says.
  // The result is one string such as "space-hunt.gear(0) space-hunt.monsters(1) ", with the entry
  // count in brackets and in the order list_packs gives, which is not the definition's order.
  std::string stored_pack_ids() {
    // Held until the function returns, so the connection isn't shared while the rows are read.
    auto hold = state->db.hold();
    auto rows = list_packs(state->db.connection);
    std::string ids;
    for (const auto& row : rows.value())
      if (row.system == "space-hunt") ids += row.id + "(" + std::to_string(row.entries) + ") ";
    return ids;
  }

  // Goes through the GET route, so it shows the stored definition and not the pack rows. Ids come
  // in document order, each followed by a space. An empty pack and an unknown pack both give "",
  // so an empty answer doesn't prove that the pack exists.
  std::string pack_docs(std::string_view pack) {
    auto definition = json::parse(call("GET", "/api/custom-systems/space-hunt", admin).body).value();
    std::string ids;
    for (const auto& candidate : definition["packs"])
      if (candidate["name"] == pack)
        for (const auto& doc : candidate["docs"]) ids += doc["id"].get<std::string>() + " ";
    return ids;
  }
};

TEST_F(CustomSystemRoutes, BuildsFilesThatSurviveARestartByteForByte) {
  auto made = call("POST", "/api/custom-systems/import", admin, hunt_definition);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body,
            R"({"id":"space-hunt","title":"Space Hunt","version":"1.0","author":"Ana","description":"","worlds":[]})");
  const fs::path system = built() / "space-hunt";
  // The expectations below pick files by position: 0 is the definition, 1 the manifest, 2 the
  // schema and 3 the module. Reordering this list means renumbering them.
  const std::string files[] = {"definition.json", "system.json", "dist/schema.json", "dist/index.js"};
  std::vector<std::string> first;
  for (const auto& name : files) first.push_back(read_file(system / name));
  // The manifest is derived, not copied: the title is trimmed, `tongues` becomes the path
  // `system.tongues`, and the setting `dice` becomes `space-hunt.dice`. The ruleset names no packs
  // and gets both, while only the Item pack is listed as takeable. The unknown `extra` is not
  // carried over.
  EXPECT_EQ(first[1],
            "{\n  \"author\": \"Ana\",\n  \"custom\": true,\n  \"description\": \"\",\n  \"id\": \"space-hunt\",\n"
            "  \"initiativeOrder\": \"low\",\n  \"languages\": {\n    \"path\": \"system.tongues\"\n  },\n"
            "  \"license\": \"\",\n  \"module\": \"dist/index.js\",\n  \"rulesets\": [\n    {\n      \"hint\": \"\",\n"
            "      \"id\": \"core\",\n      \"label\": \"Core\",\n      \"packs\": [\n        \"space-hunt.monsters\",\n"
            "        \"space-hunt.gear\"\n      ],\n      \"settings\": {\n        \"space-hunt.dice\": \"d6\"\n      }\n"
            "    }\n  ],\n  \"schema\": \"dist/schema.json\",\n  \"style\": \"../custom/dist/index.css\",\n"
            "  \"takeable\": [\n    \"space-hunt.gear\"\n  ],\n  \"title\": \"Space Hunt\",\n  \"version\": \"1.0\"\n}");
  // rfind with position 0 can only match at the start, so this is a prefix test. It shows how
  // field kinds map to the schema: the resource `hp` becomes an object with numeric `value` and
  // `max`, the checkbox `brave` a boolean.
  EXPECT_EQ(first[2].rfind(R"({"actor":{"hero":{"label":"Hero","schema":{"properties":{"name":{"type":"string"},"system":{"properties":{"brave":{"type":"boolean"},"hp":{"properties":{"max":{"type":"number"},"value":{"type":"number"}},"type":"object"}},"type":"object"}},"type":"object"}}},"anyType":false,"id":"space-hunt","item":{"gear")",
                            0),
            0u)
      << first[2];
  EXPECT_EQ(first[3].rfind("// Written by Kestu's Divide Zoravuz (ADR 0066): edit this system in Setup → Game systems.\n"
                           "import { customSystem } from \"../../custom/dist/index.js\";\n"
                           "export default customSystem({\"actorTypes\":",
                           0),
            0u);
  // The packs stay out of the module; their documents are kept in the stored definition and the
  // compendium packs.
  EXPECT_EQ(first[3].find("packs\":"), std::string::npos);
  // Unlike the manifest, the stored definition keeps the title with its spaces and keeps unknown
  // members such as `extra`. Only the key order changes: `z, a` is written as `a, z`.
  EXPECT_NE(first[0].find("\"title\": \"  Space Hunt  \""), std::string::npos);
  EXPECT_NE(first[0].find("\"extra\": {\n    \"a\": 2,\n    \"z\": 1\n  }"), std::string::npos);
  // The gear pack has no documents and still gets a row, with a count of 0.
  EXPECT_EQ(stored_pack_ids(), "space-hunt.gear(0) space-hunt.monsters(1) ");
  // Looks through the subfolders too, so a temporary file left beside the schema or the module in
  // `dist` would also be found.
  for (const auto& entry : fs::recursive_directory_iterator(system))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  // Importing an id that is already a built system replaces it, while the id of an installed
  // system is refused (see the `generic` case in GatesAndRefusals). The same input must give the
  // same bytes, so nothing that varies between runs may enter these files.
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read_file(system / files[i]), first[i]) << files[i];
  const std::string fetched = call("GET", "/api/custom-systems/space-hunt", admin).body;

  // The old state has to be let go before the same folder is opened again; the new state can then
  // know the system only from what is on disk.
  state.reset();
  auto reopened = open_app_state(folder, fs::path(KESTU_SOURCE_DIR) / "bundle" / "systems", std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error().message;
  state = std::move(*reopened);
  auto loaded = find_game_system(state->systems, "space-hunt");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->manifest.custom);
  EXPECT_EQ(loaded->manifest.initiative_order, "low");
  EXPECT_EQ(call("GET", "/api/custom-systems/space-hunt", admin).body, fetched);
  // Shows that the reloaded system really validates and isn't merely listed: `hp.value` is the
  // string "x" where the generated schema asks for a number.
  EXPECT_EQ(check_system_schema(*loaded, DocKind::actor, "hero", json::parse(R"({"system":{"hp":{"value":"x"}}})").value())
                .error(),
            "/system/hp/value: Value type not permitted by 'type' constraint.");
}

TEST_F(CustomSystemRoutes, GatesAndRefusals) {
  EXPECT_EQ(call("GET", "/api/custom-systems", gm).body, R"({"error":"server admin only"})");
  // No system `nope` exists, yet the gamemaster gets 403 and not 404: the gate answers before the
  // id is looked up.
  EXPECT_EQ(call("DELETE", "/api/custom-systems/nope", gm).status, 403);
  EXPECT_EQ(call("GET", "/api/custom-systems", "").body, R"({"error":"not signed in"})");
  EXPECT_EQ(call("GET", "/api/custom-systems", admin).body, "[]");
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // The answers are compared as whole bodies, so the capital in "No such built system" for DELETE
  // and the small letter for GET both count. A PUT whose body has no id is refused like one with
  // another id. In the `a%2Fb` PUT the decoded path equals the body's id `a/b`, so it passes that
  // comparison and is stopped by the rule for ids.
  const Case cases[] = {
      {"POST", "/api/custom-systems/import", "null", 400,
       R"({"error":"Not a Divide Zoravuz system: invalid type: unit value, expected struct Def"})"},
      {"POST", "/api/custom-systems/import", R"({"id":"generic","title":"G","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"\"generic\" is the id of an installed system (Generic): choose another"})"},
      {"POST", "/api/custom-systems/import", R"({"id":"ab","title":" ","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"The system needs a name"})"},
      {"PUT", "/api/custom-systems/ab", R"({"id":"ac","title":"T","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"a system's id can't change: export it and import it under a new id instead"})"},
      {"PUT", "/api/custom-systems/ab", R"({"title":"T"})", 400,
       R"({"error":"a system's id can't change: export it and import it under a new id instead"})"},
      {"GET", "/api/custom-systems/dnd5e", "", 404, R"({"error":"no such built system"})"},
      {"DELETE", "/api/custom-systems/nope", "", 404, R"({"error":"No such built system"})"},
      // Ids that are no single plain folder name never reach the disk.
      {"POST", "/api/custom-systems/import", R"({"id":"..","title":"T","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"\"..\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"})"},
      {"PUT", "/api/custom-systems/a%2Fb", R"({"id":"a/b","title":"T","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"\"a/b\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"})"},
      {"POST", "/api/custom-systems/import", R"({"id":"","title":"T","actorTypes":{"a":{"label":"A"}}})", 400,
       R"({"error":"\"\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"})"},
      {"DELETE", "/api/custom-systems/%2E%2E", "", 404, R"({"error":"No such built system"})"},
      {"DELETE", "/api/custom-systems/a%2Fb", "", 404, R"({"error":"No such built system"})"},
      {"POST", "/api/custom-systems/%2E%2E/entries", R"({"pack":"p","docs":[]})", 404,
       R"({"error":"no such built system"})"},
  };
  fs::create_directories(built());
  // The marker gives a wrongly accepted id such as ".." something to destroy. The stream is a
  // temporary, so the file is closed before the first request.
  std::ofstream(built() / "keep.txt") << "x";
  for (const auto& c : cases) {
    // An empty `body` in the table stands for no body at all, which is what the GET and DELETE
    // cases send.
    auto answer = call(c.method, c.path, admin, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path;
  }
  // Nothing was written and nothing removed: the built root holds only what it held.
  EXPECT_TRUE(fs::exists(built() / "keep.txt"));
  // Counts direct children only; the one expected is keep.txt, so a folder made by a refused
  // import would raise the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(built()), fs::directory_iterator()), 1);
  // Calls the function without the route in front, since it must refuse these ids by itself:
  // joined to the built root, "" and "." would name the root itself and ".." its parent.
  for (std::string_view id : {"", "..", "a/b", "."})
    EXPECT_EQ(remove_built_system(state->systems, id).error().message, "no such built system") << id;
  EXPECT_TRUE(fs::exists(built() / "keep.txt"));
}

// The disk failing under a build (the system's folder taken by a file, the packs folder taken by
// a file) or under the read of a stored definition is answered with the status and text it
// always had, and logged once as a storage failure with the failing step.
TEST_F(CustomSystemRoutes, StorageFailuresKeepTheirAnswerAndAreLogged) {
  // Makes the same failing call to learn the system's own wording, so the expected text isn't tied
  // to one platform. It must run while the blocking file is in place; otherwise the folder would
  // simply be created and there would be no error.
  auto os_text = [](const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    return io_error(error).message;
  };
  struct Case {
    const char* name;
    fs::path blocked;  // a file put where a folder must be made
    fs::path made;     // the folder the build makes through it
    std::uint16_t status;
    // Text expected before the system's message. A failing pack is named by its label, so the
    // second case expects "Monsters: ", the first pack of the definition.
    std::string prefix;
  };
  // The two failures come at different steps and differ in status: 400 when the system's own
  // folder can't be made, 500 when a pack can't be stored.
  const Case cases[] = {
      {"system folder", built() / "space-hunt", built() / "space-hunt" / "dist", 400, ""},
      {"packs folder", state->data / "packs", state->data / "packs", 500, "Monsters: "},
  };
  for (const Case& c : cases) {
    // The path may already be a folder with contents, and a file can't be written over a folder.
    fs::remove_all(c.blocked);
    test_support::write_file(c.blocked, "not a folder");
    // The first letter of the system's message is raised before the prefix is put in front, so it
    // is a capital even after "Monsters: ".
    const std::string text = c.prefix + shared::upper_first(os_text(c.made));
    // Declared inside the loop so that each case counts its own lines; a log shared by both cases
    // would hold two failures at the second check.
    test_support::CapturedLog log;
    auto answer = call("POST", "/api/custom-systems/import", admin, hunt_definition);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, json::write(json::Value{{"error", text}})) << c.name;
    EXPECT_EQ(log.count("storage failure"), 1) << c.name;
    EXPECT_TRUE(log.holds("creating " + c.made.string())) << c.name;
    // Clears the way for the next case: with the system's folder still blocked, the build would
    // never get as far as the packs.
    fs::remove(c.blocked);
  }

  // A stored definition the disk fails to give is answered as no such system, and logged.
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  const fs::path stored = built() / "space-hunt" / "definition.json";
  // Puts a folder under the file's name. The system is still in the registry, so the 404 below
  // comes from the failed read and not from an unknown id.
  fs::remove(stored);
  fs::create_directory(stored);  // reading a folder fails
  test_support::CapturedLog log;
  auto answer = call("GET", "/api/custom-systems/space-hunt", admin);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"error":"no such built system"})");
  EXPECT_EQ(log.count("storage failure"), 1);
  EXPECT_TRUE(log.holds(stored.string()));
}

// Follows a save into the live world: the validators are looked at before and after the PUT, and
// the connected session's outbox is drained to find the notice.
TEST_F(CustomSystemRoutes, TheRunningWorldGetsTheRebuiltSystemAndItsSessionsTheNotice) {
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  auto world = testing::run(create_world(*state, "Keep", "space-hunt", gm, std::nullopt));
  ASSERT_TRUE(world) << world.error().message;
  ASSERT_TRUE(testing::run(launch_world(*state, world->id)));
  // Declared before the outbox, which is made with its executor, so that it is destroyed after it.
  boost::asio::io_context context;
  auto outbox = make_outbox(context.get_executor());
  {
    // The lock is held only inside this block and is free again before the PUT is sent.
    auto hold = state->live_mutex.lock_blocking();
    join_session(*state->live, SessionUser{gm, "Gamemaster", Role::gm}, outbox);
    // The baseline: `ship` is unknown before the save, so finding it afterwards proves that the
    // running world's system was swapped.
    EXPECT_FALSE(state->live->system->validators.contains(std::pair{SchemaKind::actor, std::string("ship")}));
  }
  std::string changed = hunt_definition;
  // Replaces the 6 characters of `"hero"`, quotes included, with a `ship` entry followed by
  // `"hero"` again. The old key keeps its value and actorTypes holds both types.
  changed.replace(changed.find("\"hero\""), 6, R"("ship": {"label": "Ship"}, "hero")");
  auto saved = call("PUT", "/api/custom-systems/space-hunt", admin, changed);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find(R"("worlds":["Keep"])"), std::string::npos);
  {
    auto hold = state->live_mutex.lock_blocking();
    EXPECT_TRUE(state->live->system->validators.contains(std::pair{SchemaKind::actor, std::string("ship")}));
  }
  // Closing comes before draining: the frames already queued can still be read, and then
  // next_frame returns nothing, which ends the loop below. With the outbox open, the loop would
  // wait for more.
  close_outbox(*outbox, false);
  // The outbox is passed as an argument and not captured: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, which is a temporary here.
  std::string frames = testing::run([](std::shared_ptr<Outbox> box) -> boost::asio::awaitable<std::string> {
    std::string all;
    while (auto frame = co_await next_frame(*box)) all += std::string(frame->text()) + "\n";
    co_return all;
  }(outbox));
  // Searches instead of comparing the whole text, so other frames sent to the session don't
  // matter.
  EXPECT_NE(frames.find(R"({"t":"system_changed","id":"space-hunt"})"), std::string::npos) << frames;

  // Saving another system tells nobody.
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin,
                 R"({"id":"other","title":"O","actorTypes":{"a":{"label":"A"}}})")
                .status,
            200);
}

// Goes through one world, then two, then none using the system. A refusal names the worlds, and
// only the last DELETE may remove anything.
TEST_F(CustomSystemRoutes, DeleteRefusesWhileWorldsUseTheSystemThenRemovesFolderAndPacks) {
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  auto first = testing::run(create_world(*state, "Keep", "space-hunt", gm, std::nullopt));
  ASSERT_TRUE(first);
  // One world gives the singular "Keep still uses"; two give "still use" with the titles joined by
  // a comma. The raw string needs the delimiter `x` because the message itself contains `)"`,
  // which would end a plain one.
  EXPECT_EQ(call("DELETE", "/api/custom-systems/space-hunt", admin).body,
            R"x({"error":"Keep still uses this system: change their system first (Setup → Manage)"})x");
  auto second = testing::run(create_world(*state, "Tower", "space-hunt", gm, std::nullopt));
  ASSERT_TRUE(second);
  auto refused = call("DELETE", "/api/custom-systems/space-hunt", admin);
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find(" still use this system"), std::string::npos) << refused.body;
  // Worlds made in the same second may list in either order.
  EXPECT_TRUE(refused.body.find("Keep, Tower") != std::string::npos ||
              refused.body.find("Tower, Keep") != std::string::npos)
      << refused.body;
  auto listed = call("GET", "/api/custom-systems", admin).body;
  EXPECT_TRUE(listed.find(R"("worlds":["Tower","Keep"])") != std::string::npos ||
              listed.find(R"("worlds":["Keep","Tower"])") != std::string::npos)
      << listed;
  // Moves both worlds to `generic` directly in their rows, so that no world names the built system
  // any more. The database is held anew for each row and released before the next request.
  for (const auto& id : {first->id, second->id}) {
    auto hold = state->db.hold();
    ASSERT_TRUE(update_world_row(state->db.connection, id, std::nullopt, std::nullopt, std::string("generic")));
  }
  EXPECT_EQ(call("DELETE", "/api/custom-systems/space-hunt", admin).status, 204);
  EXPECT_FALSE(fs::exists(built() / "space-hunt"));
  // Only the system's own folder goes; the root above it stays for other built systems.
  EXPECT_TRUE(fs::exists(built()));
  EXPECT_EQ(stored_pack_ids(), "");
  EXPECT_FALSE(fs::exists(folder / "packs" / "space-hunt.monsters.sqlite"));
  EXPECT_EQ(call("DELETE", "/api/custom-systems/space-hunt", admin).body, R"({"error":"No such built system"})");
}

// Additions are merged into the stored definition by id: a document sent again replaces the old
// one together with the documents whose parent it is, and unrelated ones stay where they were.
TEST_F(CustomSystemRoutes, EntriesReplaceByIdAndParentAndKeepPackKinds) {
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  const std::string a_with_two =
      R"({"pack":"monsters","docs":[{"id":"A","kind":"actor","data":{}},{"id":"i1","kind":"item","parent":"A","data":{}},{"id":"i2","kind":"item","parent":"A","data":{}}]})";
  ASSERT_EQ(call("POST", "/api/custom-systems/space-hunt/entries", admin, a_with_two).status, 200);
  EXPECT_EQ(pack_docs("monsters"), "m1 A i1 i2 ");
  // Sends A again with i3 as its only child. The old A goes with i1 and i2, m1 is untouched, and
  // the new A and i3 are added at the end, which gives "m1 A i3 ".
  ASSERT_EQ(call("POST", "/api/custom-systems/space-hunt/entries", admin,
                 R"({"pack":"monsters","docs":[{"id":"A","kind":"actor","data":{}},{"id":"i3","kind":"item","parent":"A","data":{}}]})")
                .status,
            200);
  EXPECT_EQ(pack_docs("monsters"), "m1 A i3 ");
  // The definition lists three documents for monsters, but the count is 2: m1 and A. The child i3
  // belongs to A and is not an entry of its own.
  EXPECT_EQ(stored_pack_ids(), "space-hunt.gear(0) space-hunt.monsters(2) ");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The first case refuses an item in the actor pack although i1 was accepted above: i1 had a
  // parent in the pack, while `x` stands alone.
  const Case cases[] = {
      {R"({"pack":"monsters","docs":[{"id":"x","kind":"item","data":{}}]})", 400, R"({"error":"that pack holds actors"})"},
      {R"({"pack":"gear","docs":[{"id":"x","kind":"actor","data":{}}]})", 400, R"({"error":"that pack holds items"})"},
      {R"({"pack":"gear","docs":[]})", 400, R"({"error":"nothing to add"})"},
      {R"({"pack":"Bad Name","docs":[{"id":"x","kind":"item","data":{}}]})", 400,
       R"({"error":"\"Bad Name\" can't be a pack's name: use lower-case letters, digits and dashes"})"},
      {R"({"pack":"gear","docs":[{"id":"x","kind":"item"}]})", 400,
       R"({"error":"Not a Divide Zoravuz system: missing field `data`"})"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/api/custom-systems/space-hunt/entries", admin, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // The gear pack was the target of several refused requests and must still be empty.
  EXPECT_EQ(pack_docs("gear"), "");
  // A pack name the definition doesn't know yet makes a new pack at the end of the list. It is
  // stored with the kind `Item` although its only document is a journal.
  ASSERT_EQ(call("POST", "/api/custom-systems/space-hunt/entries", admin,
                 R"({"pack":"notes","label":"Notes","docs":[{"id":"j","kind":"journal","data":{}}]})")
                .status,
            200);
  auto definition = json::parse(call("GET", "/api/custom-systems/space-hunt", admin).body).value();
  EXPECT_EQ(json::write(definition["packs"].back()),
            R"({"docs":[{"data":{},"id":"j","kind":"journal"}],"kind":"Item","label":"Notes","name":"notes"})");
}

// A pack imported without `docs` is an empty pack, for the import and for every addition.
TEST_F(CustomSystemRoutes, APackWithoutDocsTakesEntries) {
  std::string definition = hunt_definition;
  const std::string empty_gear = R"("kind": "Item", "docs": []})";
  // Guards the edit below: if the text were not found, replace would be given npos and throw
  // instead of failing with a clear message.
  ASSERT_NE(definition.find(empty_gear), std::string::npos);
  definition.replace(definition.find(empty_gear), empty_gear.size(), R"("kind": "Item"})");
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, definition).status, 200);
  EXPECT_EQ(stored_pack_ids(), "space-hunt.gear(0) space-hunt.monsters(1) ");

  auto added = call("POST", "/api/custom-systems/space-hunt/entries", admin,
                    R"({"pack":"gear","docs":[{"id":"rope","kind":"item","data":{}}]})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(pack_docs("gear"), "rope ");
  EXPECT_EQ(stored_pack_ids(), "space-hunt.gear(1) space-hunt.monsters(1) ");
}

TEST_F(CustomSystemRoutes, ADefinitionTooDeepToReadBackIsRefusedAndNothingChanges) {
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  const std::string before = read_file(built() / "space-hunt" / "definition.json");
  // The body itself is within the reader's depth; inside the stored definition it is not.
  std::string deep = "1";
  // The 123 arrays sit below 4 levels in the body (object, docs, document, data), which makes 127.
  // In the stored definition they sit below 6, because of the packs list and the pack object,
  // which makes 129. The reader's limit lies between the two, so changing either shape or the
  // count can make the test miss it.
  for (int level = 0; level < 123; ++level) deep = "[" + deep + "]";
  auto answer = call("POST", "/api/custom-systems/space-hunt/entries", admin,
                     R"({"pack":"gear","docs":[{"id":"d","kind":"item","data":{"x":)" + deep + "}}]}");
  EXPECT_EQ(answer.status, 400);
  // Only the start of the message is compared; what the reader adds after "recursion limit
  // exceeded" is left open.
  EXPECT_EQ(answer.body.rfind(R"({"error":"The definition could not be read back once stored: recursion limit exceeded)", 0), 0u)
      << answer.body;
  // The refusal must come before the write: the bytes on disk are the old ones, and the system can
  // still be fetched.
  EXPECT_EQ(read_file(built() / "space-hunt" / "definition.json"), before);
  EXPECT_EQ(call("GET", "/api/custom-systems/space-hunt", admin).status, 200);
}

// Each addition reads the whole definition and writes it back, so two that overlapped without a
// lock would each start from the same old text and one would be lost. Eight clients post at once
// to show that none is.
TEST_F(CustomSystemRoutes, ConcurrentAdditionsOverASocketAreAllKept) {
  ASSERT_EQ(call("POST", "/api/custom-systems/import", admin, hunt_definition).status, 200);
  boost::asio::io_context runtime(2);
  // Port 0 lets the system choose a free port; bound_port tells the script which one it got.
  auto server = http::bind_http_server(runtime.get_executor(), "127.0.0.1", 0).value();
  auto router = std::make_shared<http::Router>();
  add_routes(*router, custom_system_routes());
  // Spawned before the threads start, since run() returns at once when the context has no work.
  boost::asio::co_spawn(runtime, http::serve(server, std::shared_ptr<const http::Router>(router), state),
                        boost::asio::detached);
  std::thread serving_a([&runtime] { runtime.run(); });
  // A second thread lets handlers really run side by side; with one, they could only interleave
  // where they suspend.
  std::thread serving_b([&runtime] { runtime.run(); });
  // Starts eight Python threads, each adding one item, g0 to g7. An exception in such a thread
  // doesn't stop the main one, so "done" shows only that the script reached its end; the pack's
  // contents prove the additions.
  const std::string script =
      "import sys, threading, urllib.request as u\n"
      "port, cookie = sys.argv[1:3]\n"
      "def add(i):\n"
      "  body = ('{\"pack\":\"gear\",\"docs\":[{\"id\":\"g%d\",\"kind\":\"item\",\"data\":{}}]}' % i).encode()\n"
      "  r = u.Request('http://127.0.0.1:%s/api/custom-systems/space-hunt/entries' % port, data=body, method='POST',\n"
      "                headers={'cookie': cookie, 'content-type': 'application/json'})\n"
      "  with u.urlopen(r) as a: a.read()\n"
      "threads = [threading.Thread(target=add, args=(i,)) for i in range(8)]\n"
      "[t.start() for t in threads]\n"
      "[t.join() for t in threads]\n"
      "print('done')\n";
  std::ofstream(folder / "peer.py") << script;
  // Waits for the script to end, so the server is stopped only after the clients have finished.
  const auto out = kestu::test_support::run_shell("python3 '" + (folder / "peer.py").string() + "' " +
                                                  std::to_string(http::bound_port(*server)) + " '" +
                                                  session_cookie(admin) + "'");
  // The serving coroutine would keep run() busy, so the context is stopped first and the threads
  // joined after. Both joins are needed before the end of the scope: destroying a thread that is
  // still joinable ends the program.
  runtime.stop();
  serving_a.join();
  serving_b.join();
  EXPECT_EQ(out.output, "done\n");
  std::string docs = pack_docs("gear");
  // Looks for each id by itself, because the order in which the additions arrive is not fixed.
  for (int i = 0; i < 8; ++i) EXPECT_NE(docs.find("g" + std::to_string(i) + " "), std::string::npos) << docs;
  // The pack row must agree with the definition: 8 entries, so the stored pack kept up with the
  // additions too.
  EXPECT_EQ(stored_pack_ids(), "space-hunt.gear(8) space-hunt.monsters(1) ");
}

}  // namespace
}  // namespace kestu::server
