// The save policy, the reader snapshot, text replacement and the revision messages, on a
// running world over a real world.sqlite with sessions whose queues are read back.

#include "server/session/bodies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/session/entry_text.hpp"
#include "server/session/revisions.hpp"
#include "server/session/session_table.hpp"
#include "server/world/test_world.hpp"
#include "testing/captured_log.hpp"

namespace kestu::server {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Must be the id that `doc("entry", ...)` gives the document in `entry_with`, or the calls below
// would find no entry.
const std::string entry_id = id16("entry");

// Ownership makes `player_user` pass the owner check. `gm_user` passes it without being named
// here, and `other_player` does not, which the refusal tests rely on.
Document entry_with(std::string_view data_json) {
  Document d = doc("entry", DocKind::entry, data_json);
  d.ownership = owned_by(player_user.id);
  return d;
}

// The default body is already in "yjs" format with some HTML, so revisions can be taken at once
// and a snapshot of "<p>now</p>" changes nothing.
struct BodyFixture : WorldFixture {
  boost::asio::io_context context;

  explicit BodyFixture(std::string_view data_json = R"({"body":{"format":"yjs","html":"<p>now</p>"}})")
      : WorldFixture({entry_with(data_json)}) {}

  // Joins the session table only; the session has no text open until `body_open` is called for it.
  std::pair<std::uint64_t, std::shared_ptr<Outbox>> connect(const SessionUser& user) {
    auto outbox = make_outbox(context.get_executor());
    return {join_session(world, user, outbox), outbox};
  }

  // Everything queued for the session so far, one message a line.
  static std::string drain(const std::shared_ptr<Outbox>& outbox) {
    // Closing lets the loop below end once the queue is empty, so drain an outbox only after the
    // last message a test expects.
    close_outbox(*outbox, false);
    // The outbox is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    return test_support::run([](std::shared_ptr<Outbox> box) -> boost::asio::awaitable<std::string> {
      std::string all;
      while (auto frame = co_await next_frame(*box)) all += std::string(frame->text()) + "\n";
      co_return all;
    }(outbox));
  }

  // Opens the text for the session, as an editor that knows nothing yet.
  std::uint64_t editor(const SessionUser& user = player_user) {
    auto [session, outbox] = connect(user);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(body_open(world, session, entry_id, "AA=="));
    return session;
  }

  // The comparison is of written JSON, so the expected strings must list their keys in the order
  // the writer uses: format, html, original.
  std::string body_json() { return json::write(find_doc(world, entry_id)->data["body"]); }
};

// Sets the two clocks of an open text back by hand instead of waiting, then counts stored rows.
// The rows stand on both sides of each limit: one and two seconds of quiet, fourteen and fifteen
// seconds unsaved.
TEST(SavePolicy, SavesAfterQuietTimeOrLongestUnsavedTime) {
  struct Case {
    const char* name;
    std::optional<int> unsaved_for;  // seconds; none: nothing unsaved
    int since_last_change;           // negative: a change later than now
    bool force;
    // Whether a row is written, which differs from the return value of `save_body`: that is true
    // in every case here.
    bool saved;
  };
  // In the fifth row the last change lies five seconds ahead, so the quiet time can't have passed,
  // and the save comes from 20 seconds unsaved being at least 15. In the sixth, 3 seconds unsaved
  // is too short as well, so nothing is written.
  const Case cases[] = {
      {"changed a second ago", 1, 1, false, false},
      {"quiet for two seconds", 3, 2, false, true},
      {"typed into for fourteen seconds", 14, 0, false, false},
      {"typed into for fifteen seconds", 15, 0, false, true},
      {"a change later than now", 20, -5, false, true},
      {"a change later than now, not long unsaved", 3, -5, false, false},
      {"forced", 0, 0, true, true},
      {"nothing unsaved", std::nullopt, 60, false, false},
      {"nothing unsaved, forced", std::nullopt, 60, true, false},
  };
  for (const Case& c : cases) {
    // A new world for each case, so the row count starts at zero.
    BodyFixture fx;
    fx.editor();
    // The reference stays good through the save: `save_body` never erases the text, and the editor
    // is still in it.
    BodyState& body = fx.world.open_bodies.at(entry_id);
    const auto now = Clock::now();
    if (c.unsaved_for) body.unsaved_since = now - seconds(*c.unsaved_for);
    body.last_change = now - seconds(c.since_last_change);
    EXPECT_TRUE(save_body(fx.world, entry_id, c.force)) << c.name;
    EXPECT_EQ(fx.count("SELECT count(*) FROM entry_bodies"), c.saved ? 1 : 0) << c.name;
    // The mark remains only when there was something unsaved and it wasn't written; a successful
    // save must clear it.
    EXPECT_EQ(body.unsaved_since.has_value(), c.unsaved_for && !c.saved) << c.name;
  }
}

// No text is open here: revisions come due from `pending_edits` alone. 119 and 120 seconds stand
// on either side of the delay, force ignores the age, and an edit three seconds ahead of the clock
// isn't due.
TEST(SavePolicy, AutomaticRevisionOnceTheLastEditIsTwoMinutesOld) {
  struct Case {
    int last_edit;
    bool force;
    bool taken;
  };
  for (const Case c : {Case{119, false, false}, Case{120, false, true}, Case{0, true, true}, Case{-3, false, false}}) {
    BodyFixture fx;
    fx.world.pending_edits[entry_id] = PendingEdits{{player_user.id}, Clock::now() - seconds(c.last_edit)};
    flush_bodies(fx.world, c.force);
    EXPECT_EQ(fx.count("SELECT count(*) FROM entry_revisions"), c.taken ? 1 : 0) << c.last_edit;
    // Taking a revision also uses up the pending record, while one that isn't due must be left for
    // a later flush.
    EXPECT_EQ(fx.world.pending_edits.contains(entry_id), !c.taken) << c.last_edit;
  }
}

TEST(BodySnapshot, KeepsTheTextBeforeTheFirstCoEdit) {
  struct Case {
    const char* data;
    const char* expected_body;
  };
  // An original is kept only when the old text is non-empty, isn't in "yjs" format and has no
  // original yet. A missing format counts as "html", as the second row shows. The third shows that
  // the snapshot's patch leaves an existing original in place although it doesn't mention it.
  const Case cases[] = {
      {R"({"body":{"format":"html","html":"<p>old</p>"}})",
       R"({"format":"yjs","html":"<p>new</p>","original":"<p>old</p>"})"},
      {R"({"body":{"html":"<p>old</p>"}})", R"({"format":"yjs","html":"<p>new</p>","original":"<p>old</p>"})"},
      {R"({"body":{"format":"yjs","html":"<p>old</p>","original":"<p>first</p>"}})",
       R"({"format":"yjs","html":"<p>new</p>","original":"<p>first</p>"})"},
      {R"({"body":{"format":"yjs","html":"<p>old</p>"}})", R"({"format":"yjs","html":"<p>new</p>"})"},
      {R"({"body":{"format":"html","html":""}})", R"({"format":"yjs","html":"<p>new</p>"})"},
      {R"({"name":"no body"})", R"({"format":"yjs","html":"<p>new</p>"})"},
  };
  for (const Case& c : cases) {
    BodyFixture fx(c.data);
    const std::uint64_t session = fx.editor();
    ASSERT_TRUE(body_snapshot(fx.world, session, entry_id, "<p>new</p>")) << c.data;
    EXPECT_EQ(fx.body_json(), c.expected_body) << c.data;
    // One snapshot makes exactly one batch, whether or not it also carries the original.
    EXPECT_EQ(fx.world.seq, 1u) << c.data;
    EXPECT_FALSE(fx.world.history.contains(player_user.id)) << "a snapshot is no undo step";
  }
}

// The HTML and the format both match the fixture's default body, so the snapshot succeeds without
// an op or a new sequence number.
TEST(BodySnapshot, TheSameHtmlAgainMakesNoBatch) {
  BodyFixture fx;
  const std::uint64_t session = fx.editor();
  ASSERT_TRUE(body_snapshot(fx.world, session, entry_id, "<p>now</p>"));
  EXPECT_EQ(fx.world.seq, 0u);
  EXPECT_EQ(fx.count("SELECT count(*) FROM ops"), 0);
}

TEST(BodySnapshot, Refusals) {
  BodyFixture fx;
  const std::uint64_t editor = fx.editor();
  auto [outsider, box] = fx.connect(other_player);
  // Has owner access but never opened the text, so it gets past the rights check and is stopped by
  // the next one.
  auto [gm_not_open, gm_box] = fx.connect(gm_user);
  // The outsider hasn't opened the text either; being told about ownership shows that rights are
  // checked first.
  EXPECT_EQ(body_snapshot(fx.world, outsider, entry_id, "x").error().message, "only the entry's owners can edit it");
  EXPECT_EQ(body_snapshot(fx.world, gm_not_open, entry_id, "x").error().message, "the text isn't open");
  EXPECT_EQ(body_snapshot(fx.world, editor, id16("nothing"), "x").error().message, "no such entry");
  // One byte over the limit of 4194304; the same call with exactly the limit succeeds further
  // down.
  EXPECT_EQ(body_snapshot(fx.world, editor, entry_id, std::string(4194305, 'a')).error().message,
            "the text is too long (the limit is 4 MB)");
  EXPECT_EQ(fx.world.seq, 0u);
  EXPECT_TRUE(body_snapshot(fx.world, editor, entry_id, std::string(4194304, 'a')));
  EXPECT_EQ(fx.world.seq, 1u);
  // The editor keeps its place in the text.
  EXPECT_TRUE(fx.world.open_bodies.at(entry_id).participants.contains(editor));
}

TEST(ReplaceEntryText, ReplacesTheTextAndDropsTheStoredEditorState) {
  BodyFixture fx(R"({"name":"E","body":{"format":"yjs","html":"<p>co</p>","original":"<p>imported</p>"}})");
  const std::uint64_t session = fx.editor();
  // Marks the text unsaved without sending an update, so that the close below writes a row for the
  // replacement to remove.
  fx.world.open_bodies.at(entry_id).unsaved_since = Clock::now();
  body_close(fx.world, session, entry_id);
  ASSERT_EQ(fx.count("SELECT count(*) FROM entry_bodies"), 1);

  auto seq = replace_entry_text(fx.world, gm_user, "mcp:1", entry_id, "<p>new</p>", parse_json(R"({"name":"F"})"));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(*seq, fx.world.seq);
  // The format goes back to "html" and the imported original is gone, where a snapshot would have
  // kept it.
  EXPECT_EQ(fx.body_json(), R"({"format":"html","html":"<p>new</p>"})");
  EXPECT_EQ(json::write(find_doc(fx.world, entry_id)->data["name"]), R"("F")");
  // If the row stayed, the next `body_open` would load the old CRDT state over the new text.
  EXPECT_EQ(fx.count("SELECT count(*) FROM entry_bodies"), 0);
  // A replacement can be undone, unlike a snapshot.
  EXPECT_EQ(fx.world.history.at(gm_user.id).undo.size(), 1u);
  EXPECT_EQ(fx.count("SELECT count(*) FROM ops WHERE batch = 'mcp:1'"), 1);
}

TEST(ReplaceEntryText, RefusalsChangeNothing) {
  BodyFixture fx;
  // Stored up front so that the count at the end shows the refusals left it in place. The bytes
  // also have to read back, since `fx.editor()` opens this text later. The length is given because
  // the literal's own terminator would otherwise count.
  ASSERT_TRUE(save_entry_body_row(fx.world.db, entry_id, std::as_bytes(std::span("\0\0", 2))));
  struct Case {
    SessionUser user;
    std::string entry;
    std::size_t html_size;
    std::string error;
  };
  const Case cases[] = {
      {gm_user, entry_id, 4194305, "the text is too long (the limit is 4 MB)"},
      {gm_user, id16("missing"), 4, id16("missing") + " not found"},
      {other_player, entry_id, 4, ""},  // the op engine's own refusal, whatever its words
  };
  for (const Case& c : cases) {
    auto replaced = replace_entry_text(fx.world, c.user, std::nullopt, c.entry, std::string(c.html_size, 'a'), nullptr);
    ASSERT_FALSE(replaced);
    if (!c.error.empty()) {
      EXPECT_EQ(replaced.error(), c.error);
    }
  }
  const std::uint64_t session = fx.editor();
  // The same user and entry succeed in the last line of the test, so the open editor is the only
  // thing refused here.
  EXPECT_EQ(replace_entry_text(fx.world, gm_user, std::nullopt, entry_id, "x", nullptr).error(),
            "someone has this entry's text open in the editor: try again once it's closed");
  // Nothing was changed, so closing writes nothing and the stored row is still the one from the
  // start.
  body_close(fx.world, session, entry_id);
  EXPECT_EQ(fx.world.seq, 0u);
  EXPECT_EQ(fx.count("SELECT count(*) FROM entry_bodies"), 1);
  EXPECT_TRUE(replace_entry_text(fx.world, gm_user, std::nullopt, entry_id, "x", nullptr));
}

TEST(RevisionNames, TrimmedAndLimited) {
  std::string astral;  // 100 characters of four bytes each
  for (int i = 0; i < 100; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
    bool refused;
  };
  // Length is counted in characters and not in bytes: `astral` is 400 bytes long and passes, while
  // one more letter makes 101 characters and fails. A name made only of spaces, Unicode ones
  // included, becomes no name.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"  Act one \t", "Act one", false},
      {"\u3000 \u00a0", std::nullopt, false},
      {"", std::nullopt, false},
      {std::string(100, 'a'), std::string(100, 'a'), false},
      {astral, astral, false},
      {std::string(101, 'a'), std::nullopt, true},
      {astral + "a", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto checked = check_revision_name(c.given);
    if (c.refused) {
      EXPECT_EQ(checked.error().message, "a revision's name is at most 100 characters");
      // A refused name has no value to compare below.
      continue;
    }
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, c.stored);
  }
}

TEST(RevisionMessages, ListReadSaveAndName) {
  BodyFixture fx(R"({"body":{"format":"yjs","html":"<p>one</p>","original":"<p>imported</p>"}})");
  auto [owner, owner_box] = fx.connect(player_user);
  auto [outsider, outsider_box] = fx.connect(other_player);
  // Makes revision 1, the only row of this test. The spaces around the name are trimmed before it
  // is stored.
  ASSERT_TRUE(save_named_revision(fx.world, owner, entry_id, std::string(" First ")));
  // An unchanged text is named again, not stored twice.
  ASSERT_TRUE(save_named_revision(fx.world, owner, entry_id, std::string("Again")));
  EXPECT_EQ(fx.count("SELECT count(*) FROM entry_revisions"), 1);
  EXPECT_EQ(fx.count("SELECT count(*) FROM entry_revisions WHERE name = 'Again'"), 1);

  // Id 0 is in the list but has no row, so it can't be renamed and gets the same answer as an id
  // that was never given out.
  EXPECT_EQ(name_revision(fx.world, owner, entry_id, 0, std::string("x")).error().message, "no such revision");
  EXPECT_EQ(name_revision(fx.world, owner, entry_id, 7, std::string("x")).error().message, "no such revision");
  // No name clears the stored one; the revision itself stays.
  EXPECT_TRUE(name_revision(fx.world, owner, entry_id, 1, std::nullopt));
  EXPECT_EQ(fx.count("SELECT count(*) FROM entry_revisions WHERE name IS NULL"), 1);

  // All four messages check ownership before they look at the revision.
  for (auto refused : {send_revisions(fx.world, outsider, entry_id), send_revision(fx.world, outsider, entry_id, 1),
                       save_named_revision(fx.world, outsider, entry_id, std::nullopt),
                       name_revision(fx.world, outsider, entry_id, 1, std::nullopt)})
    EXPECT_EQ(refused.error().message, "only the entry's owners can edit it");
  EXPECT_EQ(send_revision(fx.world, owner, entry_id, 5).error().message, "no such revision");

  ASSERT_TRUE(send_revision(fx.world, owner, entry_id, 0));
  ASSERT_TRUE(send_revision(fx.world, owner, entry_id, 1));
  ASSERT_TRUE(send_revisions(fx.world, owner, entry_id));
  const std::string owner_frames = BodyFixture::drain(owner_box);
  EXPECT_NE(owner_frames.find(R"({"t":"revision","entry":")" + entry_id +
                              R"(","id":0,"html":"<p>imported</p>","before":null})"),
            std::string::npos)
      << owner_frames;
  // The import comes before the first stored revision, so it is the text that revision 1 is set
  // against; the import itself has nothing before it.
  EXPECT_NE(owner_frames.find(R"("id":1,"html":"<p>one</p>","before":"<p>imported</p>"})"), std::string::npos)
      << owner_frames;
  EXPECT_NE(owner_frames.find(R"({"id":0,"created":null,"authors":[],"name":"Imported original"},{"id":1,"created":)"),
            std::string::npos)
      << owner_frames;
  // "First" is found although the row was renamed and then cleared: the list pushed after the
  // first save is still in the queue. The author is the saving session's user, since no update had
  // recorded a pending one.
  EXPECT_NE(owner_frames.find(R"("authors":[")" + player_user.id + R"("],"name":"First"})"), std::string::npos)
      << owner_frames;
  EXPECT_EQ(BodyFixture::drain(outsider_box).find("revisions"), std::string::npos) << "an outsider gets no pushed list";
}

TEST(RevisionMessages, WithoutImportedOriginal) {
  BodyFixture fx;
  auto [owner, box] = fx.connect(player_user);
  // Without an original in the body, id 0 gets an answer of its own instead of "no such revision".
  EXPECT_EQ(send_revision(fx.world, owner, entry_id, 0).error().message, "this entry has no imported original");
  ASSERT_TRUE(save_named_revision(fx.world, owner, entry_id, std::nullopt));
  ASSERT_TRUE(send_revision(fx.world, owner, entry_id, 1));
  EXPECT_NE(BodyFixture::drain(box).find(R"("id":1,"html":"<p>now</p>","before":null})"), std::string::npos);
}

// The world database failing under a text or history message is a storage failure told in
// the database's own words, and logged once where the session is told.
TEST(BodyAndRevisionMessages, AWorldDatabaseFailureIsALoggedStorageFailureInTheSameWords) {
  BodyFixture fx;
  auto [owner, owner_box] = fx.connect(player_user);
  ASSERT_TRUE(save_named_revision(fx.world, owner, entry_id, std::string("First")));
  // Dropping the tables makes the real queries fail while the entry, its owner and the session
  // stay valid, so the calls get through their checks and reach the database.
  ASSERT_TRUE(execute_batch(fx.world.db, "DROP TABLE entry_revisions; DROP TABLE entry_bodies"));
  const std::string no_revisions = "no such table: entry_revisions";
  const std::string no_bodies = "no such table: entry_bodies";
  struct Case {
    const char* name;
    ApiResult<void> outcome;
    std::string text;
  };
  // The calls run while the array is built, before the log is captured, so their failures can't
  // add to the count below.
  Case cases[] = {
      {"revisions", send_revisions(fx.world, owner, entry_id), no_revisions},
      {"revision", send_revision(fx.world, owner, entry_id, 1), no_revisions},
      {"save_revision", save_named_revision(fx.world, owner, entry_id, std::string("Second")), no_revisions},
      {"name_revision", name_revision(fx.world, owner, entry_id, 1, std::string("x")), no_revisions},
      {"body_open", body_open(fx.world, owner, entry_id, "AA=="), no_bodies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.text);
    EXPECT_EQ(c.outcome.error().kind, ErrorKind::storage);
  }
  test_support::CapturedLog log;
  // The open fails and takes no seat, so `fail_body` has nobody to remove, yet it still logs the
  // failure and tells the session.
  fail_body(fx.world, owner, *owner_box, entry_id, body_open(fx.world, owner, entry_id, "AA=="));
  EXPECT_EQ(log.count("storage failure"), 1);
  EXPECT_NE(BodyFixture::drain(owner_box).find(R"({"t":"body_closed","entry":")" + entry_id + R"(","reason":")" +
                                                no_bodies + R"("})"),
            std::string::npos);
}

// A stored text that no longer reads back is the server's failure, not the editor's: logged,
// while the editor is told "bad update" as before.
TEST(BodyAndRevisionMessages, AStoredTextThatDoesNotReadBackIsAStorageFailure) {
  BodyFixture fx;
  auto [owner, owner_box] = fx.connect(player_user);
  ASSERT_TRUE(execute(fx.world.db, "INSERT INTO entry_bodies (id, state, updated) VALUES (?1, x'ff', 0)", entry_id));
  auto opened = body_open(fx.world, owner, entry_id, "AA==");
  ASSERT_FALSE(opened);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(opened.error().message.rfind("bad update: ", 0), 0u) << opened.error().message;
  EXPECT_EQ(opened.error().kind, ErrorKind::storage);
  // The same bytes from an editor are the editor's to mend.
  ASSERT_TRUE(execute(fx.world.db, "DELETE FROM entry_bodies"));
  // The failed open left nothing in memory, so with the row deleted this one starts from a blank
  // text and succeeds.
  const std::uint64_t editor = fx.editor(gm_user);
  auto updated = body_update(fx.world, editor, entry_id, "/w==");
  ASSERT_FALSE(updated);
  // Both paths build the message in the same way, so only the kind of error tells a damaged stored
  // text from a bad message.
  EXPECT_EQ(updated.error().message, opened.error().message);
  EXPECT_EQ(updated.error().kind, ErrorKind::refusal);
}

}  // namespace
}  // namespace kestu::server
