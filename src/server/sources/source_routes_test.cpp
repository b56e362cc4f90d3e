// The source routes end to end: a real server on loopback driven by Python's urllib, with an
// adventure exported from one world and imported into another, its pack replaced by zips made
// with Python's zipfile, the built-in compendiums and two worlds' compendiums of one name.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/db/role.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/pack_test_support.hpp"
#include "server/packs/pack_writers.hpp"
#include "server/sources/source_routes.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/state/lifecycle.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/world/apply.hpp"
#include "server/world/test_world.hpp"
#include "testing/captured_log.hpp"
#include "testing/shell.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

using testing::Answer;
using testing::doc;
using testing::id16;
using testing::parse_json;

using test_support::read_file;

using test_support::write_file;

// Single quotes keep the shell from acting on characters such as ? and & in a URL. The text itself
// must hold no single quote, since none is escaped here.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The tests act on the server in two ways: request() goes through the socket and the routes as a
// client would, while apply() and world_doc() reach into the running state under its lock to set
// up or look up documents.
struct Sources : testing::LoopbackFixture {
  std::string gm_id, admin_id, assistant_id, player_id;
  std::string gm_cookie, admin_cookie, assistant_cookie, player_cookie;
  std::string world_a, world_b;
  fs::path scratch_files;

  // Creates the accounts and their sessions but no world. Roles belong to a world, so the test
  // grants the assistant and player theirs once its world B exists; until then only Ada's account
  // differs from the others.
  void SetUp() override {
    AccountsFixture::SetUp();
    start_serving(std::nullopt, 2);
    gm_id = add_user("Gemma");
    admin_id = add_user("Ada", true);
    assistant_id = add_user("Abe");
    player_id = add_user("Pia");
    gm_cookie = session_cookie(gm_id);
    admin_cookie = session_cookie(admin_id);
    assistant_cookie = session_cookie(assistant_id);
    player_cookie = session_cookie(player_id);
    scratch_files = folder / "requests";
    fs::create_directories(scratch_files);
  }

  // One request made by Python's urllib; the body, when given, is sent from a file.
  Answer request(const std::string& method, const std::string& path, const std::string& cookie,
                 std::optional<std::string> body = std::nullopt, const std::string& type = "application/json") {
    // "python3 -" reads its program from standard input, the here-document below, so sys.argv[1]
    // onwards are the method, URL and cookie.
    std::string command = "python3 - " + method + " " + quoted(fmt::format("http://127.0.0.1:{}{}", port, path)) + " " +
                          quoted(cookie);
    // A body adds two more arguments, its file and its content type, and the script tells by their
    // count whether to send data. The file lets zip bytes through, which a shell argument could
    // not carry. It is overwritten by the next request with a body, so requests must run one after
    // another.
    if (body) {
      const fs::path file = scratch_files / "body";
      write_file(file, *body);
      command += " " + quoted(file.string()) + " " + quoted(type);
    }
    // The quoted 'PY' stops the shell from expanding anything in the script, and 2>&1 puts a
    // Python traceback into the output, where the failure message shows it. urllib raises
    // HTTPError for 4xx and 5xx answers; the script turns that back into a status and body so that
    // tests can check refusals.
    command += R"( 2>&1 <<'PY'
import sys, urllib.request, urllib.error
method, url, cookie = sys.argv[1:4]
data = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 else None
request = urllib.request.Request(url, data=data, method=method)
request.add_header('Cookie', cookie)
if data is not None:
    request.add_header('Content-Type', sys.argv[5])
try:
    with urllib.request.urlopen(request, timeout=20) as answer:
        status, body = answer.status, answer.read()
except urllib.error.HTTPError as error:
    status, body = error.code, error.read()
sys.stdout.write(str(status) + '\n' + body.decode())
PY
)";
    const std::string output = test_support::run_shell(command).output;
    Answer answer;
    // The first line is the status and the rest is the body, untouched: a 204 prints "204" and a
    // newline, which gives an empty body.
    const auto newline = output.find('\n');
    if (newline == std::string::npos) {
      ADD_FAILURE() << output;
      return answer;
    }
    // A traceback has newlines too, but its first line is no number, so std::stoi throws and the
    // whole output is reported as the failure.
    try {
      answer.status = std::stoi(output.substr(0, newline));
    } catch (...) {
      ADD_FAILURE() << output;
    }
    answer.body = output.substr(newline + 1);
    return answer;
  }

  // The folder zipped by Python's zipfile under its own name, as an upload's bytes.
  std::string zip_folder(const fs::path& pack) {
    // Entries are named after the folder, such as "keep/documents.json", so the folder handed in
    // must carry the pack's own name. Mode 'w' starts the archive afresh on a second call.
    const fs::path archive = scratch_files / "pack.zip";
    const std::string command = "python3 - " + quoted(pack.string()) + " " + quoted(archive.string()) + R"( 2>&1 <<'PY'
import os, sys, zipfile
folder, archive = sys.argv[1:3]
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(root, name)
            z.write(path, os.path.join(os.path.basename(folder), os.path.relpath(path, folder)))
print('zipped')
PY
)";
    EXPECT_EQ(test_support::run_shell(command).output, "zipped\n");
    return read_file(archive);
  }

  // Applies the operations to the running world as its GM, in one batch under the live lock,
  // without going through a route. A refused batch fails the test and gives 0.
  std::uint64_t apply(std::vector<Op> ops) {
    auto live = state->live_mutex.lock_blocking();
    auto applied = apply_import_batch(*state->live, SessionUser{gm_id, "Gemma", Role::gm}, std::nullopt, std::move(ops));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns one.
    EXPECT_TRUE(applied) << applied.error().text;
    return applied ? *applied : 0;
  }

  // The running world's document with this name and kind.
  std::string world_doc(std::string_view name, DocKind kind) {
    // The kind is part of the search because names repeat across kinds: "Zed" is both a token and
    // an actor. With no match the test fails and the id is empty.
    auto live = state->live_mutex.lock_blocking();
    for (const auto& [id, d] : state->live->docs)
      if (d.kind == kind && d.data.is_object() && d.data.value("name", std::string()) == name) return id;
    ADD_FAILURE() << name;
    return {};
  }

  // Returns the raw JSON text, so comparisons against it also pin the order of the list and of
  // each entry's members.
  std::string changed() {
    Answer answer = request("GET", "/api/sources/changed?adventure=keep", gm_cookie);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }

  // Builds one expected entry of the change list. The values go in unescaped, so names must need
  // no JSON escaping.
  std::string listed(const std::string& id, std::string_view kind, std::string_view name) {
    return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}"}})", id, kind, name);
  }
};

// One long scenario in which the steps depend on their order: world B, the pack on disk, and the
// strings `documents` and `edited` carry their changes from one step into the next.
TEST_F(Sources, AdventureChangesBaselinesAndCompendiumSources) {
  // World A holds the adventure; it is exported and imported into world B.
  world_a = add_world(gm_id, "A");
  {
    // The Guard token points at actorG, while the Zed token names no actor. "guard" in lower case
    // and "Zed" in upper case are there for the sort order checked later.
    std::vector<Op> ops;
    ops.emplace_back(CreateOp{doc("sceneK", DocKind::scene, R"({"name":"Keep"})")});
    ops.emplace_back(CreateOp{doc("tokG", DocKind::token, R"({"name":"Guard","actor":")" + id16("actorG") + R"(","x":0,"y":0})", "sceneK")});
    ops.emplace_back(CreateOp{doc("tokZ", DocKind::token, R"({"name":"Zed","x":0,"y":0})", "sceneK")});
    ops.emplace_back(CreateOp{doc("actorG", DocKind::actor, R"({"name":"guard","hp":1})")});
    ops.emplace_back(CreateOp{doc("actorZ", DocKind::actor, R"({"name":"Zed","hp":1})")});
    apply(std::move(ops));
  }
  // actorG is not among the roots, yet it is looked up in world B below, so the export must follow
  // the token's actor. No token refers to actorZ, so it has to be a root itself.
  Answer exported = request("POST", "/api/adventures/export", gm_cookie,
                            R"({"id":"keep","title":"The Keep","roots":[")" + id16("sceneK") + R"(",")" + id16("actorZ") + R"("]})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // B becomes the running world here, so the import and the later requests act on it and not on A.
  world_b = add_world(gm_id, "B");
  set_role(world_b, assistant_id, Role::assistant_gm);
  set_role(world_b, player_id, Role::player);
  ASSERT_EQ(request("POST", "/api/adventures/keep/import", gm_cookie, "{}").status, 200);
  // Looked up by name, so nothing below assumes that the import kept the ids the documents had in
  // world A.
  const std::string scene = world_doc("Keep", DocKind::scene), guard = world_doc("guard", DocKind::actor),
                    zed = world_doc("Zed", DocKind::actor), token_z = world_doc("Zed", DocKind::token);
  EXPECT_EQ(changed(), "[]");

  // An edit of the world's copy is not a change of the source while its baseline stands.
  apply({UpdateOp{guard, 0, parse_json(R"({"hp":5})"), std::nullopt}});
  // The world now has hp 5, while the pack and the baseline both still have 1. The list compares
  // those two, so it stays empty.
  EXPECT_EQ(changed(), "[]");

  // A new version of the pack: 1 became 1.0 for the guard, 2 for Zed. Upper case sorts first.
  const fs::path pack = folder / "content" / "keep";
  // The edit is made on a copy, so the server meets the new version through an upload. The copy is
  // called "keep" because zip_folder takes the top folder's name from it.
  const fs::path edited = scratch_files / "keep";
  fs::copy(pack, edited, fs::copy_options::recursive);
  std::string documents = read_file(edited / "documents.json");
  // Changes the first occurrence only. A missing text fails the test, but the ASSERT leaves just
  // this lambda and the test runs on.
  auto replace_once = [&](std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // The patterns have "hp" before "name", although the documents were created the other way round:
  // the pack is written with sorted keys.
  replace_once(documents, R"("hp":1,"name":"guard")", R"("hp":1.0,"name":"guard")");
  replace_once(documents, R"("hp":1,"name":"Zed")", R"("hp":2,"name":"Zed")");
  write_file(edited / "documents.json", documents);
  Answer replaced = request("POST", "/api/content?replace=true", admin_cookie, zip_folder(edited), "application/zip");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // 'Z' sorts before 'g' by character code, hence Zed first. The guard is listed although 1 and
  // 1.0 are equal as numbers, so the comparison goes by the written form.
  EXPECT_EQ(changed(), "[" + listed(zed, "actor", "Zed") + "," + listed(guard, "actor", "guard") + "]");

  // The comparison shows the source in world ids; its data becomes the guard's baseline.
  Answer compared = request("GET", "/api/sources/" + guard, gm_cookie);
  ASSERT_EQ(compared.status, 200) << compared.body;
  json::Value comparison = parse_json(compared.body);
  EXPECT_EQ(comparison["source"], "Adventure.keep." + id16("actorG"));
  EXPECT_EQ(comparison["found"], true);
  EXPECT_EQ(comparison["label"], "The Keep 1.0.0");
  ASSERT_EQ(comparison["pairs"].size(), 1u);
  const json::Value& pair = comparison["pairs"][0];
  EXPECT_EQ(pair["current"], guard);
  EXPECT_EQ(pair["source"]["id"], guard);
  // Compared as written text, because a numeric comparison with 1 could not show that the source's
  // 1.0 kept its form.
  EXPECT_EQ(json::write(pair["source"]["data"]["hp"]), "1.0");
  EXPECT_EQ(pair["baseline"]["hp"], 1);
  // Three entries: the guard with its real source data, an id no document has, and Zed's id with
  // an "x" added, which makes it 17 characters long. The last two must be passed over without
  // failing the request.
  const std::string baselines = R"([{"id":")" + guard + R"(","data":)" + json::write(pair["source"]["data"]) +
                                R"(},{"id":"nosuchdocument00","data":null},{"id":")" + world_doc("Zed", DocKind::actor) +
                                R"(x","data":1}])";
  Answer put = request("PUT", "/api/sources/baselines", gm_cookie, baselines);
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  // The guard's baseline is now 1.0 like its source, so it leaves the list. Zed stays, which shows
  // that the entry with the lengthened id did not touch its baseline.
  EXPECT_EQ(changed(), "[" + listed(zed, "actor", "Zed") + "]");
  EXPECT_EQ(request("PUT", "/api/sources/baselines", gm_cookie, "[]").status, 204);
  // Leaving "data" out is an error, whereas the explicit null sent above was accepted.
  EXPECT_EQ(request("PUT", "/api/sources/baselines", gm_cookie, R"([{"id":"x"}])").status, 422);

  // A token deleted in the world lists its scene; kinds sort before names.
  apply({DeleteOp{token_z, 0}});
  // By name alone "Keep" would come before "Zed"; the actor comes first because "actor" sorts
  // before "scene".
  EXPECT_EQ(changed(), "[" + listed(zed, "actor", "Zed") + "," + listed(scene, "scene", "Keep") + "]");

  // A document taken from the built-in spells compares with its entry.
  install_builtin_packs(*state);
  // The id is read from the installed pack file with the sqlite3 shell, so the test needn't know
  // it beforehand.
  const std::string spell_id = testing::sqlite3_shell(pack_file_path(state->data, "dnd5e.spells"),
                                                       "SELECT id FROM entries WHERE name = 'Fire Bolt'");
  // 17 is a 16-character id and the shell's newline. Two matching rows would give 34, so this also
  // checks that the name is unique in the pack.
  ASSERT_EQ(spell_id.size(), 17u) << spell_id;
  const std::string fire_bolt = spell_id.substr(0, 16);
  apply({CreateOp{doc("bolt", DocKind::item,
                      R"({"name":"Fire Bolt","_stats":{"compendiumSource":"Compendium.dnd5e.spells.Item.)" + fire_bolt + R"("}})")}});
  Answer spell = request("GET", "/api/sources/" + id16("bolt"), gm_cookie);
  ASSERT_EQ(spell.status, 200) << spell.body;
  json::Value spell_comparison = parse_json(spell.body);
  EXPECT_EQ(spell_comparison["found"], true);
  EXPECT_EQ(spell_comparison["label"], "Spells");
  EXPECT_EQ(spell_comparison["pairs"][0]["current"], id16("bolt"));
  EXPECT_EQ(spell_comparison["pairs"][0]["source"]["data"]["name"], "Fire Bolt");

  // Two worlds imported a compendium "monsters"; world B compares with its own.
  const std::string beast = id16("beast");
  // Both packs hold an entry with the same id, and the label doubles as the entry's name, so the
  // answer shows which world's pack was read.
  for (const auto& [world, label] : {std::pair{world_a, std::string("A monsters")}, std::pair{world_b, std::string("B monsters")}}) {
    const std::string id = make_pack_id({"world", world, "monsters"});
    // A compendium needs both parts: the file with its entries and, below, the database row that
    // gives its label and the world it belongs to.
    ASSERT_TRUE(write_pack_file(pack_file_path(state->data, id),
                                {testing::pack_doc(beast, DocKind::actor, R"({"name":")" + label + R"("})")}));
    auto hold = state->db.hold();
    ASSERT_TRUE(upsert_pack(state->db.connection, PackRow{.id = id,
                                                          .label = label,
                                                          .kind = "Actor",
                                                          .system = "generic",
                                                          .world_id = world,
                                                          .source = "Foundry",
                                                          .grp = "G",
                                                          .entries = 1,
                                                          .players = false,
                                                          .imported = 0}));
  }
  // This source names "world.monsters" without saying which world, so it fits both packs. The
  // running world has to decide.
  apply({CreateOp{doc("mine", DocKind::actor,
                      R"({"_stats":{"compendiumSource":"Compendium.world.monsters.Actor.)" + beast + R"("}})")}});
  json::Value monsters = parse_json(request("GET", "/api/sources/" + id16("mine"), gm_cookie).body);
  EXPECT_EQ(monsters["label"], "B monsters");
  EXPECT_EQ(monsters["pairs"][0]["source"]["data"]["name"], "B monsters");

  // Sources that are not found, documents without one.
  apply({CreateOp{doc("odd", DocKind::item, R"({"_stats":{"compendiumSource":"Scene.x"}})")},
         CreateOp{doc("lost", DocKind::item, R"({"_stats":{"compendiumSource":"Adventure.gone.)" + id16("x") + R"("}})")},
         CreateOp{doc("plain", DocKind::item, R"({"_stats":{"compendiumSource":""}})")}});
  // A source that can't be resolved is still an answer, with found false and no pairs. The error
  // texts further down are for a document without a source and for one that doesn't exist.
  EXPECT_EQ(request("GET", "/api/sources/" + id16("odd"), gm_cookie).body,
            R"({"source":"Scene.x","found":false,"label":"","pairs":[]})");
  EXPECT_EQ(request("GET", "/api/sources/" + id16("lost"), gm_cookie).body,
            R"({"source":"Adventure.gone.x000000000000000","found":false,"label":"","pairs":[]})");
  EXPECT_EQ(request("GET", "/api/sources/" + id16("plain"), gm_cookie).body, R"({"error":"this document has no source"})");
  EXPECT_EQ(request("GET", "/api/sources/" + id16("nothing"), gm_cookie).body, R"({"error":"no such document"})");
  EXPECT_EQ(request("GET", "/api/sources/changed?adventure=gone", gm_cookie).body, R"({"error":"no such adventure"})");
  EXPECT_EQ(request("GET", "/api/sources/changed", gm_cookie).status, 400);

  // A replace whose documents file holds a parent cycle: the change list still answers.
  replace_once(documents, R"("kind":"scene")", R"("kind":"scene","parent":")" + id16("tokZ") + R"(")");
  write_file(edited / "documents.json", documents);
  ASSERT_EQ(request("POST", "/api/content?replace=true", admin_cookie, zip_folder(edited), "application/zip").status, 200);
  // Only the status is checked, not which documents are listed. A walk up the parents that never
  // ended would run into the 20 second timeout in request() and fail there.
  Answer cycled = request("GET", "/api/sources/changed?adventure=keep", gm_cookie);
  EXPECT_EQ(cycled.status, 200) << cycled.body;
  EXPECT_EQ(request("GET", "/api/sources/" + scene, gm_cookie).status, 200);

  // An entry its pack no longer holds is not found.
  apply({CreateOp{doc("gone", DocKind::item,
                      R"({"_stats":{"compendiumSource":"Compendium.dnd5e.spells.Item.)" + id16("missing") + R"("}})")}});
  EXPECT_EQ(request("GET", "/api/sources/" + id16("gone"), gm_cookie).body,
            R"({"source":"Compendium.dnd5e.spells.Item.missing000000000","found":false,"label":"","pairs":[]})");
  // Only the GM.
  for (const std::string& cookie : {player_cookie, assistant_cookie}) {
    EXPECT_EQ(request("GET", "/api/sources/changed?adventure=keep", cookie).body, R"({"error":"GM only"})");
    EXPECT_EQ(request("GET", "/api/sources/" + guard, cookie).body, R"({"error":"GM only"})");
    // The same empty list gave the GM a 204 above, so the body can't be the cause of this 403.
    Answer refused = request("PUT", "/api/sources/baselines", cookie, "[]");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"GM only"})");
  }

  // A request admitted for one world finds another running: no game for it.
  const Principal gm = signed_in_user("gm");
  // The functions are called directly, which lets the test pass world A's id while B is running.
  // The guard and the adventure both exist, so the world is the one thing wrong.
  for (auto result : {testing::run(compare_with_source(*state, gm, world_a, guard)).error(),
                      testing::run(changed_from_adventure(*state, gm, world_a, "keep")).error()}) {
    EXPECT_EQ(result.status, 409);
    EXPECT_EQ(result.message, "no game in session");
  }

  // A documents file that can't be read (here a folder in its place) answers as a missing one
  // does, and the storage failure is logged once for the GM to find.
  {
    // A folder under the file's name makes the read fail in another way than a missing file would.
    fs::remove(pack / "documents.json");
    fs::create_directory(pack / "documents.json");
    test_support::CapturedLog log;
    Answer unreadable = request("GET", "/api/sources/changed?adventure=keep", gm_cookie);
    EXPECT_EQ(unreadable.status, 404);
    EXPECT_EQ(unreadable.body, R"({"error":"no such adventure"})");
    EXPECT_EQ(request("GET", "/api/sources/" + guard, gm_cookie).body,
              R"({"source":"Adventure.keep.)" + id16("actorG") + R"(","found":false,"label":"","pairs":[]})");
    // Two requests were made since the capture began and each logs the failure once.
    EXPECT_EQ(log.count("storage failure"), 2);
    EXPECT_EQ(log.count("the documents of adventure keep: storage failure: reading " + (pack / "documents.json").string() +
                        ": asset store: "),
              2);
    // Clears the empty folder away so that the next step can write a file under this name.
    fs::remove(pack / "documents.json");
  }

  // A documents file that is no list of documents is an error naming the pack.
  write_file(pack / "documents.json", "{}");
  Answer broken = request("GET", "/api/sources/changed?adventure=keep", gm_cookie);
  EXPECT_EQ(broken.status, 500);
  // Only the start is pinned, the pack's id, and not the wording of the parse error.
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"keep: )")) << broken.body;
}

// The comparison's exact text: every member of a pair written, an absent side as null, the
// source document in its stored form and the baseline as it was kept.
TEST(SourceComparisonText, EveryMemberInOrder) {
  // "name" is given before "hp" here but expected after it, which pins the sorted keys of the
  // stored form.
  Document source = doc("src", DocKind::item, R"({"name":"B","hp":2})");
  source.type = "weapon";
  // The second case covers a label whose quotes need escaping, one full pair, and one pair with
  // all three sides absent, each of which must appear as null.
  const std::pair<SourceComparison, std::string_view> cases[] = {
      {SourceComparison{"Scene.x", false, "", {}}, R"({"source":"Scene.x","found":false,"label":"","pairs":[]})"},
      {SourceComparison{"Compendium.p.Item.a", true, "Pack \"P\"",
                        {SourcePair{id16("cur"), source, parse_json(R"({"hp":1})")},
                         SourcePair{std::nullopt, std::nullopt, std::nullopt}}},
       R"({"source":"Compendium.p.Item.a","found":true,"label":"Pack \"P\"","pairs":[)"
       R"({"current":"cur0000000000000","source":{"id":"src0000000000000","kind":"item","type":"weapon",)"
       R"("data":{"hp":2,"name":"B"},"ownership":{"default":"none"},"version":1},"baseline":{"hp":1}},)"
       R"({"current":null,"source":null,"baseline":null}]})"},
  };
  for (const auto& [comparison, expected] : cases) EXPECT_EQ(write_source_comparison(comparison), expected);
}

}  // namespace
}  // namespace kestu::server
