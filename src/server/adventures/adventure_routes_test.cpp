// Adventures over HTTP on loopback, on a real application state with real SQLite files and a
// real asset store: preview, export, the zip checked by unzip, zipinfo and Python's zipfile,
// and the import into a second world.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include <fmt/ranges.h>

#include "assets/ingest.hpp"
#include "server/adventures/adventure_routes.hpp"
#include "server/adventures/pack_writer.hpp"
#include "server/content/registry.hpp"
#include "server/startup/loopback_test_fixture.hpp"
#include "server/db/role.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/world/test_world.hpp"
#include "testing/shell.hpp"
#include "testing/files.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

using testing::Answer;
using testing::doc;
using testing::id16;

// One request whose answer keeps its head, for the download's headers.
struct RawAnswer {
  int status = 0;
  std::string head, body;
};

// Asks for connection: close so that the server ends the stream and the read runs until end of
// file; that expected end lands in the error code instead of being thrown. The status is cut by
// position: in "HTTP/1.1 200 OK" the three digits start at offset 9. Head and body part at the
// first blank line.
RawAnswer raw_request(std::uint16_t port, std::string_view target, std::string_view cookie) {
  boost::asio::io_context client;
  boost::asio::ip::tcp::socket socket(client);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string request = fmt::format("GET {} HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\ncookie: {}\r\n\r\n",
                                    target, cookie);
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string raw;
  boost::system::error_code ended;
  boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ended);
  RawAnswer answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const auto split = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  return answer;
}

using test_support::read_file;

// Folds stderr into the output so that a failing command shows its message in the mismatch. In a
// pipeline the redirect belongs to the last command only.
std::string shell(const std::string& command) { return test_support::run_shell(command + " 2>&1").output; }

// One GM, one admin and one assistant GM around a running world seeded with linked documents and
// two stored assets. hash_missing has the form of an asset hash but is never stored, so it stands
// for a dangling reference. asset_total grows with every store() call and is what the previews and
// packs are measured against.
struct Adventures : testing::LoopbackFixture {
  std::string gm_id, admin_id, assistant_id;
  std::string gm_cookie, admin_cookie, assistant_cookie;
  std::string world_id;
  std::string hash_a, hash_b, hash_missing;
  std::uint64_t asset_total = 0;

  // The order matters: the world needs its GM's id, the assistant's role needs the world, and the
  // seeded documents have the asset hashes written into their text, so both sounds are stored
  // before seed_world runs.
  void SetUp() override {
    AccountsFixture::SetUp();
    start_serving(std::nullopt, 2);
    gm_id = add_user("Gemma");
    admin_id = add_user("Ada", true);
    assistant_id = add_user("Abe");
    gm_cookie = session_cookie(gm_id);
    admin_cookie = session_cookie(admin_id);
    assistant_cookie = session_cookie(assistant_id);
    world_id = add_world(gm_id);
    set_role(world_id, assistant_id, Role::assistant_gm);
    hash_a = store("OggS first sound");
    hash_b = store("OggS second, longer sound");
    hash_missing = std::string(64, 'c');
    seed_world();
  }

  // Returns the hash as hex text, the form that document references and pack file names use. The
  // two sounds of SetUp are 16 and 25 bytes long, so asset_total starts each test at 41.
  std::string store(const std::string& bytes) {
    auto meta = assets::store_asset(state->assets, bytes, "sound.ogg");
    EXPECT_TRUE(meta);
    asset_total += bytes.size();
    return assets::hash_hex(meta->hash);
  }

  // Builds a small graph of references: sceneA lies in folderA and owns tokenA, the token points
  // at actorA, and entryA mentions the same actor inside its HTML. The first sound is used by both
  // scene and actor, the second by the actor alone, once as an /assets/ path and otherwise with
  // the asset: form. sceneB refers to nothing, for tests that want a pack without assets.
  void seed_world() {
    const SessionUser gm{gm_id, "Gemma", Role::gm};
    std::vector<Op> ops;
    auto add = [&](Document d) { ops.emplace_back(CreateOp{std::move(d)}); };
    add(doc("folderA", DocKind::folder, R"({"name":"Maps","type":"Scene"})"));
    add(doc("sceneA", DocKind::scene,
            R"({"name":"Keep","folder":"folderA000000000","background":"asset:)" + hash_a + R"(.ogg"})"));
    add(doc("tokenA", DocKind::token, R"({"name":"Guard","actor":"actorA0000000000","x":0,"y":0})", "sceneA"));
    add(doc("actorA", DocKind::actor,
            R"({"name":"Guard","type":"npc","img":"/assets/)" + hash_b + R"(.ogg","art":"asset:)" + hash_a +
                R"(.ogg","lost":"asset:)" + hash_missing + R"(.png"})"));
    add(doc("entryA", DocKind::entry,
            R"({"name":"Notes","html":"<p><span data-mention=\"actorA0000000000\">Guard</span></p>"})"));
    add(doc("sceneB", DocKind::scene, R"({"name":"Cave"})"));
    // The server is already running on this state, so the batch is applied under the live world's
    // lock, which is held until the function returns.
    auto live = state->live_mutex.lock_blocking();
    auto applied = apply_import_batch(*state->live, gm, std::string("seed"), std::move(ops));
    ASSERT_TRUE(applied) << applied.error().text;
  }

  Answer post(std::string_view path, const std::string& cookie, const std::string& body) {
    return testing::http_request(port, "POST", path, cookie, body);
  }

  fs::path content_root() { return folder / "content"; }
};

TEST_F(Adventures, PreviewListsWhatAnExportWouldHold) {
  EXPECT_EQ(post("/api/adventures/preview", gm_cookie, R"({"roots":[]})").body,
            R"({"documents":[],"assets":0,"bytes":0})");
  EXPECT_EQ(post("/api/adventures/preview", assistant_cookie, R"({"roots":[]})").status, 403);
  Answer preview = post("/api/adventures/preview", gm_cookie, R"({"roots":["sceneA0000000000","entryA0000000000"]})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Only the two roots come without a reason; the rest are there because something led to them.
  // The actor is reached from the token Guard and from the entry Notes, yet is listed once, with
  // the token as its reason. The folder precedes the scene, and the scene its token. The first
  // sound counts once despite two users and the missing asset not at all, which gives 2 assets and
  // 41 bytes.
  const std::string a = id16("actorA"), f = id16("folderA"), s = id16("sceneA"), t = id16("tokenA"), e = id16("entryA");
  EXPECT_EQ(preview.body,
            R"({"documents":[{"id":")" + f + R"(","kind":"folder","name":"Maps","reason":"folder of Keep"},)" +
                R"({"id":")" + e + R"(","kind":"entry","name":"Notes"},)" +
                R"({"id":")" + a + R"(","kind":"actor","name":"Guard","reason":"used by Guard"},)" +
                R"({"id":")" + s + R"(","kind":"scene","name":"Keep"},)" +
                R"({"id":")" + t + R"(","kind":"token","name":"Guard","reason":"in Keep"}],)" +
                R"("assets":2,"bytes":)" + std::to_string(asset_total) + "}");
  EXPECT_EQ(post("/api/adventures/preview", gm_cookie, R"({})").status, 422);
}

TEST_F(Adventures, ExportRefusesBadRequests) {
  // message holds the JSON string with its quotes and escapes, ready to be put into the error
  // body. An empty message means that only the status is compared in the loop. The raw strings
  // with the delimiter m need it because their text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The longest id that is accepted: with one more k it has 65 characters and is refused, while
  // the 64 alone pass at the end of the test.
  const std::string id64(64, 'k');
  const Case cases[] = {
      {R"({"id":"my pack","title":"T","roots":["x"]})", 400, R"m("\"my pack\" isn't a valid pack id (letters, digits, - and _)")m"},
      {R"({"id":")" + id64 + R"(k","title":"T","roots":["x"]})", 400, R"m("\")m" + id64 + R"m(k\" isn't a valid pack id (letters, digits, - and _)")m"},
      {R"({"id":"","title":"T","roots":["x"]})", 400, R"m("\"\" isn't a valid pack id (letters, digits, - and _)")m"},
      {R"({"id":"a.b","title":"T","roots":["x"]})", 400, R"m("\"a.b\" isn't a valid pack id (letters, digits, - and _)")m"},
      {R"({"id":"ok","title":"   ","roots":["x"]})", 400, R"("the adventure needs a title")"},
      {R"({"id":"ok","title":"T","version":"1.0","roots":["x"]})", 400, ""},
      {R"({"id":"ok","title":"T","roots":[]})", 400, R"("pick something to export")"},
  };
  for (const Case& test : cases) {
    Answer answer = post("/api/adventures/export", gm_cookie, test.body);
    EXPECT_EQ(answer.status, test.status) << test.body << answer.body;
    if (!test.message.empty()) {
      EXPECT_EQ(answer.body, R"({"error":)" + test.message + "}") << test.body;
    }
  }
  // The version case is picked by its index, so cases added before it would shift it. Only the
  // start of the text is compared, as the rest is the version parser's own wording.
  EXPECT_TRUE(post("/api/adventures/export", gm_cookie, cases[5].body).body.starts_with(R"({"error":"version \"1.0\": )"));
  // A 64-character id is fine; roots naming nothing still write a pack.
  Answer empty = post("/api/adventures/export", gm_cookie, R"({"id":")" + id64 + R"(","title":"T","roots":["nothing"]})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(read_file(content_root() / id64 / "documents.json"), "[]");
  // The assets folder is made even when there is nothing to put in it.
  EXPECT_TRUE(fs::is_directory(content_root() / id64 / "assets"));
}

TEST_F(Adventures, ExportDownloadAndImportRoundTrip) {
  // The spaces around title and description are there to be trimmed. Version and author are left
  // out, so the manifest below shows their fallbacks: 1.0.0 and the name of the exporting GM.
  Answer exported = post("/api/adventures/export", gm_cookie,
                         R"({"id":"keep","title":"  The Keep ","description":" Old stones ","roots":["sceneA0000000000","entryA0000000000"]})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  json::Value info = testing::parse_json(exported.body);
  EXPECT_EQ(info["id"], "keep");
  EXPECT_EQ(info["type"], "adventure");
  EXPECT_EQ(info["removable"], true);

  const fs::path pack = content_root() / "keep";
  const std::string manifest = read_file(pack / "pack.json");
  // The export time can't be known beforehand, so it is read from the written manifest and put
  // into the expected text; everything else is compared character by character. The doubled braces
  // in that text are fmt's escape for single ones, which leaves two real placeholders, the time
  // and the world's id.
  const std::uint64_t created = testing::parse_json(manifest)["adventure"]["created"].get<std::uint64_t>();
  EXPECT_EQ(manifest, fmt::format(R"({{
  "id": "keep",
  "type": "adventure",
  "version": "1.0.0",
  "title": "The Keep",
  "author": "Gemma",
  "license": "",
  "description": "Old stones",
  "dependencies": [
    {{
      "id": "generic",
      "version": "^1.0.0"
    }}
  ],
  "adventure": {{
    "documents": "documents.json",
    "system": "generic",
    "counts": {{
      "actor": 1,
      "entry": 1,
      "folder": 1,
      "scene": 1,
      "token": 1
    }},
    "created": {},
    "world": "{}"
  }}
}})",
                                  created, world_id));
  // Asset files are named by the hash of their bytes, and hold exactly what the preview counts.
  for (const std::string& hash : {hash_a, hash_b}) {
    // sha256sum prints the 64 hex digits, then the file name; cut keeps the digits, which have to
    // equal the name the file has in the pack.
    EXPECT_EQ(shell("sha256sum '" + (pack / "assets" / hash).string() + "' | cut -c1-64"), hash + "\n");
  }
  // Two files, not three: the reference to the missing asset doesn't stop the export and leaves no
  // file behind.
  EXPECT_EQ(shell("ls '" + (pack / "assets").string() + "' | wc -l"), "2\n");
  EXPECT_EQ(shell("cat '" + (pack / "assets").string() + "'/* | wc -c"), std::to_string(asset_total) + "\n");
  json::Value documents = testing::parse_json(read_file(pack / "documents.json"));
  ASSERT_EQ(documents.size(), 5u);
  EXPECT_EQ(documents[0]["kind"], "folder");
  // Exported documents start again at version 0, whatever version they had reached in the world.
  for (const json::Value& d : documents) EXPECT_EQ(d["version"], 0);

  // Again without replace; with replace it goes through.
  const std::string again_body = R"({"id":"keep","title":"The Keep","roots":["sceneA0000000000"]})";
  // The question about replacing is for a pack that this same world exported. A pack or folder
  // from elsewhere gets "pick another id" instead, as the later tests show.
  EXPECT_EQ(post("/api/adventures/export", gm_cookie, again_body).body,
            R"({"error":"\"keep\" was exported before: replace it?"})");

  // The download: refused to an assistant GM, and a theme or unknown id is no adventure.
  EXPECT_EQ(raw_request(port, "/api/adventures/keep/zip", assistant_cookie).body, R"({"error":"GM or admin only"})");
  EXPECT_EQ(raw_request(port, "/api/adventures/nothing/zip", gm_cookie).body, R"({"error":"no adventure with that id"})");
  RawAnswer zip = raw_request(port, "/api/adventures/keep/zip", gm_cookie);
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_NE(zip.head.find("content-type: application/zip"), std::string::npos) << zip.head;
  EXPECT_NE(zip.head.find("content-disposition: attachment; filename=\"keep-1.0.0.zip\""), std::string::npos) << zip.head;
  const fs::path archive = folder / "keep-1.0.0.zip";
  { std::ofstream(archive, std::ios::binary) << zip.body; }
  // The temporary stream is destroyed at the end of its statement, so the archive is flushed and
  // closed before unzip opens it.
  EXPECT_EQ(test_support::run_shell("unzip -tq '" + archive.string() + "' >/dev/null 2>&1").exit_code, 0);
  // defN is zipinfo's word for normal deflate. 1 January 1980 is the earliest date a zip entry can
  // hold, used here in place of the files' own times.
  EXPECT_NE(shell("zipinfo '" + archive.string() + "'").find("defN 80-Jan-01 00:00 keep-1.0.0/pack.json"),
            std::string::npos);
  // Python's zipfile reads the archive as a second, independent reader. The script comes through
  // stdin, with the archive as its first argument, and the quoted PY keeps the shell from
  // expanding anything in it. A failed assert prints to stderr and ends the script before the
  // names are printed, so the comparison below fails too.
  const std::string python = R"(python3 - ')" + archive.string() + R"(' <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        assert i.compress_type == zipfile.ZIP_DEFLATED, i
        assert i.date_time == (1980, 1, 1, 0, 0, 0), i
        assert not i.is_dir(), i
    print("\n".join(z.namelist()))
PY)";
  // The asset entries are expected in order of their hashes, and which sound sorts first depends
  // on its bytes. The first hash has no folder prefix here because the expected text below
  // supplies it.
  const std::string sorted_assets = hash_a < hash_b ? hash_a + "\n" + "keep-1.0.0/assets/" + hash_b
                                                    : hash_b + "\n" + "keep-1.0.0/assets/" + hash_a;
  EXPECT_EQ(test_support::run_shell(python).output, "keep-1.0.0/documents.json\nkeep-1.0.0/pack.json\nkeep-1.0.0/assets/" + sorted_assets + "\n");

  // The import into a second world of the same system, with the assets gone from the store.
  const std::string second = add_world(gm_id, "Second");
  // Both the object and its metadata go, so the import can only get the sounds back from the
  // pack's own files.
  for (const std::string& hash : {hash_a, hash_b}) {
    const assets::ContentHash parsed = assets::parse_content_hash(hash).value();
    fs::remove(state->assets.object_path(parsed));
    fs::remove(state->assets.meta_path(parsed));
  }
  Answer imported = post("/api/adventures/keep/import", gm_cookie, "{}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Five documents, plus kind folders for the actor and the entry (the scene has its folder).
  EXPECT_EQ(imported.body, R"({"created":7,"assets":2})");
  Answer twice = post("/api/adventures/keep/import", gm_cookie, "{}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(twice.body.starts_with(R"({"error":"already imported:)")) << twice.body;
  // A 0 would mean that the marks on the imported documents carry no usable time; the number in
  // the message is the time of the earlier import.
  EXPECT_NE(twice.body, R"({"error":"already imported:0"})");
  // The asset count is again 2 although the first import has already put both files back, so it
  // tells how many assets the pack brought and not how many were new.
  EXPECT_EQ(post("/api/adventures/keep/import", gm_cookie, R"({"again":true})").body, R"({"created":7,"assets":2})");
  std::set<std::string> ids;
  {
    // The documents are read under the live lock, since the server's threads share them. The id
    // check makes sure that the import went into the world now running and not into the one the
    // pack came from.
    auto live = state->live_mutex.lock_blocking();
    ASSERT_EQ(state->live->world.id, second);
    for (const auto& [id, d] : state->live->docs) ids.insert(id);
  }
  // Each import made 7 documents, so an id shared by both sets would leave fewer than 14.
  EXPECT_EQ(ids.size(), 14u);  // two disjoint sets
  for (const std::string& hash : {hash_a, hash_b})
    EXPECT_TRUE(fs::exists(state->assets.object_path(assets::parse_content_hash(hash).value()))) << hash;
}

TEST_F(Adventures, ImportRefusals) {
  // sceneB uses no assets, so the file planted below is the only one in the pack's assets folder.
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneB0000000000"]})").status, 200);
  const fs::path pack = content_root() / "keep";
  EXPECT_EQ(post("/api/adventures/none/import", gm_cookie, "{}").body, R"({"error":"no usable adventure with that id"})");

  // A renamed asset file: refused before the snapshot, no document made.
  { std::ofstream(pack / "assets" / hash_missing, std::ios::binary) << "OggS not what the name says"; }
  const std::string second = add_world(gm_id, "Second");
  Answer renamed = post("/api/adventures/keep/import", gm_cookie, "{}");
  EXPECT_EQ(renamed.body, R"({"error":"asset )" + hash_missing + R"(: its bytes don't match its name"})");
  EXPECT_EQ(renamed.status, 422);
  {
    // The test reads through the server's own database connection, so it holds the database while
    // it does.
    auto hold = state->db.hold();
    EXPECT_TRUE(list_snapshots(state->db.connection, second).value().empty());
  }
  // The bad file has to go, or the next import would stop at the asset check again and never reach
  // the batch.
  fs::remove(pack / "assets" / hash_missing);

  // An empty documents file: the snapshot is taken, then the op engine refuses the batch.
  { std::ofstream(pack / "documents.json", std::ios::binary) << "[]"; }
  Answer empty = post("/api/adventures/keep/import", gm_cookie, "{}");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, R"({"error":"empty batch"})");
  {
    auto hold = state->db.hold();
    // The snapshot outlives the refused import. Its name is built from the pack's title, Keep, and
    // not from its id.
    auto snapshots = list_snapshots(state->db.connection, second).value();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].name, "Before importing Keep");
    EXPECT_EQ(snapshots[0].reason, "import");
  }
}

// The request is sound and the database fails, so the answer is a 500 and not a 4xx. The sequence
// number of the live world has to stay where it was, which shows that memory did not run ahead of
// what was written.
TEST_F(Adventures, AWorldDatabaseThatFailsTheWriteIsA500NotARefusal) {
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneB0000000000"]})").status, 200);
  add_world(gm_id, "Second");
  std::uint64_t seq_before = 0;
  {
    auto live = state->live_mutex.lock_blocking();
    seq_before = state->live->seq;
    // The trigger makes each insert into the world's ops table abort with a text of its own, which
    // then has to turn up in the answer. The enclosing scope gives the lock back before the
    // request; otherwise this thread would hold it while waiting for the answer.
    ASSERT_TRUE(execute_batch(state->live->db,
                              "CREATE TRIGGER fail_ops BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  }
  Answer failed = post("/api/adventures/keep/import", gm_cookie, "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"disk is full"})");
  auto live = state->live_mutex.lock_blocking();
  EXPECT_EQ(state->live->seq, seq_before);
}

// Both requests ask for a first import of the same pack. Checking for an earlier import and
// writing the documents have to act as one step, or both could find the world without the pack and
// create a set each.
TEST_F(Adventures, TwoImportsAtOnceMakeOneSet) {
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneA0000000000"]})").status, 200);
  add_world(gm_id, "Second");
  Answer first, second;
  std::thread other([&] { second = post("/api/adventures/keep/import", gm_cookie, "{}"); });
  first = post("/api/adventures/keep/import", gm_cookie, "{}");
  // second is written by the other thread, so it may be read only after the join.
  other.join();
  // Either request may win, so the statuses are compared without regard to their order.
  std::multiset<int> statuses{first.status, second.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << first.body << second.body;
}

TEST_F(Adventures, ImportIntoAWorldThatIsNoLongerRunningIsRefused) {
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneA0000000000"]})").status, 200);
  const std::string second = add_world(gm_id, "Second");
  // The false keeps this world from being launched; it has to wait until the import is queued.
  const std::string third = add_world(gm_id, "Third", false);
  Answer answer;
  {
    // The import waits for the upload permit; meanwhile another world is launched.
    auto permit = state->upload_permit.lock_blocking();
    std::thread importer([&] { answer = post("/api/adventures/keep/import", gm_cookie, "{}"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until the import is queued for the permit, which shows that its request is under way
    // before the worlds change. The deadline turns an import that never queues into a failed check
    // instead of a hang.
    while (state->upload_permit.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(state->upload_permit.waiting(), 1u);
    auto launched = testing::run(launch_world(*state, third));
    ASSERT_TRUE(launched) << launched.error().message;
    // Assigning an empty guard releases the permit. This has to come before the join, as the
    // importer can't finish without it.
    permit = AsyncMutex::Guard{};
    importer.join();
  }
  EXPECT_EQ(answer.status, 409);
  // A game is running by now, but not the one the import began with, and that counts as none. The
  // empty document list of the third world shows that nothing was put into the wrong place.
  EXPECT_EQ(answer.body, R"({"error":"no game in session"})");
  auto live = state->live_mutex.lock_blocking();
  EXPECT_EQ(state->live->world.id, third);
  EXPECT_TRUE(state->live->docs.empty());
}

TEST_F(Adventures, ExportChecksTheIdAgainBeforeTheSwap) {
  // A folder under the id that the registry does not list is not this world's.
  fs::create_directories(content_root() / "handmade");
  { std::ofstream(content_root() / "handmade" / "notes.txt") << "mine"; }
  // Even with replace set, a folder the registry doesn't know is left alone; replace reaches only
  // packs that this world exported.
  EXPECT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"handmade","title":"T","roots":["sceneB0000000000"],"replace":true})").body,
            R"({"error":"a pack \"handmade\" exists; pick another id"})");
  EXPECT_EQ(read_file(content_root() / "handmade" / "notes.txt"), "mine");

  // A failing move keeps the earlier export and leaves no work folder behind.
  const std::string body = R"({"id":"keep","title":"Keep","roots":["sceneB0000000000"],"replace":true})";
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, body).status, 200);
  const std::string before = read_file(content_root() / "keep" / "pack.json");
  // Fails just the move that would bring the freshly written work folder into place. Other moves
  // go through rename_folder, so an earlier pack that was set aside can still be moved back.
  state->content.move_folder = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename().string().starts_with(".export-")) return std::make_error_code(std::errc::permission_denied);
    return rename_folder(from, to);
  };
  Answer failed = post("/api/adventures/export", gm_cookie,
                       R"({"id":"keep","title":"Keep two","roots":["sceneA0000000000"],"replace":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(read_file(content_root() / "keep" / "pack.json"), before);
  // ls -A lists the names that begin with a dot, and grep -c prints 0 when none of them is a work
  // folder.
  EXPECT_EQ(shell("ls -A '" + content_root().string() + "' | grep -c '^.export-\\|^.replaced-'"), "0\n");
  state->content.move_folder = rename_folder;
}

// A pack installed under the id while the export writes its folder: the check made before
// the swap sees it, and the installed pack stays as it was.
TEST_F(Adventures, AnInstallBetweenCheckAndSwapIsRefused) {
  // True once a work folder holds its pack.json. The content folder may not exist yet when this is
  // first asked; with an error code the iterator then starts at its end and the answer is false.
  auto work_folder_written = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(content_root(), error))
      if (entry.path().filename().string().starts_with(".export-")) return fs::exists(entry.path() / "pack.json", error);
    return false;
  };
  // The manifest has the same id but names another world, so the pack can't pass for an earlier
  // export of this one.
  const std::string installed_manifest = R"({"id":"keep","type":"adventure","version":"2.0.0","title":"Their keep",)"
                                         R"("adventure":{"documents":"documents.json","system":"generic",)"
                                         R"("world":"elsewhere00000000"}})";
  Answer answer;
  {
    // The swap waits for the registry's change lock, held here until the other pack is in.
    auto changing = state->content.changes.lock_blocking();
    std::thread exporter([&] {
      answer = post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneB0000000000"]})");
    });
    // Waits until the export has written its work folder, which puts it past its first check of
    // the id. The result is only asserted after the join, so that the thread is finished even when
    // the wait ran out.
    const bool written = testing::turns_false([&] { return !work_folder_written(); }, std::chrono::seconds(60));
    if (written) {
      fs::create_directories(content_root() / "keep");
      { std::ofstream(content_root() / "keep" / "pack.json", std::ios::binary) << installed_manifest; }
      { std::ofstream(content_root() / "keep" / "documents.json", std::ios::binary) << "[]"; }
      // Files on disk are not enough: the registry has to list the pack. It is loaded anew under
      // its own lock, because the server's threads read it too.
      std::unique_lock registry_lock(state->content.lock);
      ContentRegistry& registry = state->content.registry;
      registry = load_content_packs(registry.builtin_root, registry.installed_root);
    }
    // Lets the export go on to its second check; joining first would wait forever, as the exporter
    // needs this lock.
    changing = AsyncMutex::Guard{};
    exporter.join();
    ASSERT_TRUE(written) << answer.body;
  }
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"error":"a pack \"keep\" exists; pick another id"})");
  EXPECT_EQ(read_file(content_root() / "keep" / "pack.json"), installed_manifest);
  EXPECT_EQ(shell("ls -A '" + content_root().string() + "' | grep -c '^.export-\\|^.replaced-'"), "0\n");
}

// The store fails on the third asset file it reads: the import answers which file and why, and
// the world gets neither a snapshot nor a document.
TEST_F(Adventures, AStoreFailureOnTheThirdAssetChangesNothing) {
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneA0000000000"]})").status, 200);
  const fs::path pack_assets = content_root() / "keep" / "assets";
  const std::string hash_c = store("OggS a third sound");
  // The file is named by its true hash, so it passes the check of bytes against name and the
  // failure can come only from the store.
  fs::copy_file(state->assets.object_path(assets::parse_content_hash(hash_c).value()), pack_assets / hash_c);
  std::vector<std::string> names;
  // A directory listing has no fixed order, so the file to fail is taken from the listing itself
  // instead of being one of the known hashes.
  for (const auto& entry : fs::directory_iterator(pack_assets)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    const assets::ContentHash parsed = assets::parse_content_hash(name).value();
    fs::remove(state->assets.object_path(parsed));
    fs::remove(state->assets.meta_path(parsed));
  }
  // The store's folder for the third file is taken by a plain file.
  const fs::path shard = state->assets.object_path(assets::parse_content_hash(names[2]).value()).parent_path();
  // With a plain file at this path no object can be created below it. Unlike a change of
  // permissions, this also stops a process running as root.
  fs::remove_all(shard);
  { std::ofstream(shard) << "in the way"; }

  const std::string second = add_world(gm_id, "Second");
  Answer failed = post("/api/adventures/keep/import", gm_cookie, "{}");
  // A store that can't write is the server's failure, hence 500, where a file whose bytes don't
  // match its name gets 422.
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"asset )" + names[2] + ": ")) << failed.body;
  {
    auto hold = state->db.hold();
    EXPECT_TRUE(list_snapshots(state->db.connection, second).value().empty());
  }
  auto live = state->live_mutex.lock_blocking();
  ASSERT_EQ(state->live->world.id, second);
  EXPECT_TRUE(state->live->docs.empty());
}

// The zip is built in a work file of the content folder for each download; the file goes once
// the answer is done with it: sent whole, headers only, or dropped by the client midway.
TEST_F(Adventures, TheDownloadLeavesNoWorkFile) {
  ASSERT_EQ(post("/api/adventures/export", gm_cookie, R"({"id":"keep","title":"Keep","roots":["sceneA0000000000"]})").status,
            200);
  auto work_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(content_root()))
      if (entry.path().filename().string().starts_with(".zip-")) names.push_back(entry.path().filename().string());
    return names;
  };
  auto work_file_left = [&] { return !work_files().empty(); };

  RawAnswer whole = raw_request(port, "/api/adventures/keep/zip", gm_cookie);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // The client may have the last byte before the server has removed the file, so the check waits
  // for it to go instead of looking once.
  EXPECT_TRUE(testing::turns_false(work_file_left)) << fmt::format("{}", fmt::join(work_files(), ", "));

  testing::FullAnswer head = testing::http_exchange(port, "HEAD", "/api/adventures/keep/zip", gm_cookie);
  EXPECT_EQ(head.status, 200);
  // The length in the headers is that of the finished zip, so even a HEAD request has to have the
  // archive built, and its file must go although no body is sent.
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.body.size()));
  EXPECT_TRUE(testing::turns_false(work_file_left)) << fmt::format("{}", fmt::join(work_files(), ", "));

  // Far more than the socket buffers hold, and no smaller when deflated.
  std::string noise(32 * 1024 * 1024, '\0');
  // A xorshift generator: each round mixes the 64-bit state with three shifts and the loop keeps
  // its lowest byte. The state must not start at zero, because it would stay zero and the noise
  // would deflate to almost nothing. The fixed seed gives the same bytes in every run.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (char& c : noise) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  { std::ofstream(content_root() / "keep" / "noise.bin", std::ios::binary) << noise; }
  // The 200 shows that the download had begun before the client dropped it; a refused request
  // would leave no file either and prove nothing.
  EXPECT_EQ(testing::abandon_download(port, "GET", "/api/adventures/keep/zip", gm_cookie), 200);
  EXPECT_TRUE(testing::turns_false(work_file_left)) << fmt::format("{}", fmt::join(work_files(), ", "));
}

// pack.json's exact text: the listing's head members, then `adventure`, pretty.
TEST(AdventureManifestText, HeadThenAdventure) {
  PackManifest manifest;
  manifest.id = "keep";
  manifest.type = PackType::adventure;
  manifest.version = "1.0.0";
  manifest.title = "Keep";
  // The two dependencies cover both forms: a missing version is left out and not written as null,
  // and optional appears only when it is true.
  manifest.dependencies = {Dependency{"dnd5e", ">=2", false}, Dependency{"x", std::nullopt, true}};
  // The two empty values at the end leave created and world out of the text, while the empty
  // author, license and description above are still written as empty strings.
  manifest.adventure = AdventureSpec{"documents.json", "dnd5e", {{"item", 2}}, std::nullopt, std::nullopt};
  EXPECT_EQ(adventure_manifest_text(manifest), R"({
  "id": "keep",
  "type": "adventure",
  "version": "1.0.0",
  "title": "Keep",
  "author": "",
  "license": "",
  "description": "",
  "dependencies": [
    {
      "id": "dnd5e",
      "version": ">=2"
    },
    {
      "id": "x",
      "optional": true
    }
  ],
  "adventure": {
    "documents": "documents.json",
    "system": "dnd5e",
    "counts": {
      "item": 2
    }
  }
})");
}

}  // namespace
}  // namespace kestu::server
