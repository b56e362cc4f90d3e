// Golden tables for the JSON forms: documents, operations and changes, client and server
// messages.
#include <gtest/gtest.h>

#include "json/text_tree.hpp"
#include "json/writer.hpp"
#include "server/world/client_msg.hpp"
#include "server/world/document.hpp"
#include "server/world/ops.hpp"
#include "server/world/server_msg.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

std::string written(const Document& d) {
  std::string out;
  json::Writer writer{out};
  json::write(writer, d);
  return out;
}

// Success becomes "ok", so accepted and refused inputs can share one table. The text goes through
// parse_json first, and the expected errors therefore carry no position.
std::string read_error(std::string_view text) {
  auto read = read_document(parse_json(text));
  return read ? "ok" : read.error();
}

// Spells out the names in the order the reader lists them. A new, renamed or moved document kind
// has to be changed here too.
const std::string kind_list =
    "one of `scene`, `level`, `token`, `wall`, `light`, `emitter`, `region`, `area`, `actor`, `item`, "
    "`chat_message`, `combat`, `combatant`, `setting`, `fog`, `effect`, `journal`, `page`, `entry`, "
    "`roll_table`, `macro`, `playlist`, `folder`";

// Covers what the reader fills in, what it drops and what the writer leaves out, then checks that
// written text reads back to the same document.
TEST(DocumentCodec, ReadsAndWritesTheEnvelope) {
  auto minimal = read_document(parse_json(R"({"id":"a","kind":"scene","data":{},"extra":[1]})"));
  ASSERT_TRUE(minimal.has_value());
  // The unknown member `extra` is gone, the absent `type` and `parent` are not written, and the
  // missing ownership and version appear with their defaults, `none` and 0.
  EXPECT_EQ(written(*minimal), R"({"id":"a","kind":"scene","data":{},"ownership":{"default":"none"},"version":0})");

  // A kind may also come as a map with one key and a null value. Null `type` and `parent` count as
  // absent, and `data` need not be an object: 5 is accepted.
  auto nulls = read_document(parse_json(R"({"id":"a","kind":{"scene":null},"type":null,"parent":null,"data":5})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->type || nulls->parent);

  // The members come in reverse order to show that order doesn't matter when reading. The version
  // is the largest u64, which a detour through a double would round.
  auto full = read_document(parse_json(
      R"({"version":18446744073709551615,"ownership":{"users":{"zed":"owner","amy":{"limited":null}}},)"
      R"("data":{"b":1,"a":1.0},"parent":"p","type":"t","kind":"token","id":"x"})"));
  ASSERT_TRUE(full.has_value());
  // Writing has a fixed order: the envelope's members in their own sequence, the keys of `data`
  // and the user ids sorted, so `a` precedes `b` and `amy` precedes `zed`. 1.0 keeps its fraction
  // and 1 stays an integer.
  EXPECT_EQ(written(*full),
            R"({"id":"x","kind":"token","type":"t","parent":"p","data":{"a":1.0,"b":1},)"
            R"("ownership":{"default":"none","users":{"amy":"limited","zed":"owner"}},"version":18446744073709551615})");
  auto again = read_document(parse_json(written(*full)));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_document(*full, *again));
}

TEST(DocumentCodec, RefusesWithTheReadersTexts) {
  // In the positional rows the reported length is the place of the first required element that is
  // missing, not the number of elements given. `["a","scene"]` has two, but `type` and `parent`
  // may be absent, so reading fails at index 4, `data`, and says 4. `["a"]` lacks the kind at
  // index 1 and says 1. The five-element row is "ok" because ownership and version have defaults.
  // A null ownership is refused, though a null `type` or `parent` is not.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"id":"a"})", "missing field `kind`"},
      {R"({"data":{}})", "missing field `id`"},
      {R"({"id":"a","kind":"Scene","data":{}})", "unknown variant `Scene`, expected " + kind_list},
      {R"({"id":"a","kind":"scene","data":{},"version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","kind":"scene","data":{},"version":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","kind":"scene","data":{},"ownership":null})", "invalid type: unit value, expected struct Ownership"},
      {R"({"id":"a","kind":"scene","data":{},"ownership":{"default":"all"}})",
       "unknown variant `all`, expected one of `none`, `limited`, `observer`, `owner`"},
      {R"(["a","scene",null,null,{}])", "ok"},
      {R"(["a","scene"])", "invalid length 4, expected struct Document with 7 elements"},
      {R"(["a","scene",null,null])", "invalid length 4, expected struct Document with 7 elements"},
      {R"(["a"])", "invalid length 1, expected struct Document with 7 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Document"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected) << text;
}

TEST(DocumentCodec, ListFromTextKeepsPositions) {
  // Whitespace on both sides of the list is accepted.
  auto list = read_document_list(" [{\"id\":\"a\",\"kind\":\"scene\",\"data\":{}}] \n");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  // Reading straight from text gives errors a position. Column 15 is the closing quote of the
  // second `id` key, not its start.
  auto duplicate = read_document_list(R"([{"id":"a","id":"b","kind":"scene","data":{}}])");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "duplicate field `id` at line 1 column 15");
  // The `x` is the fourth character. The empty list before it is valid, yet the whole text is
  // refused.
  auto trailing = read_document_list("[] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

TEST(WireNames, AreExactAndCaseSensitive) {
  EXPECT_EQ(json::read<AccessLevel>(json::Value("owner")), AccessLevel::owner);
  EXPECT_EQ(json::read<AccessLevel>(json::Value("Owner")).error().message,
            "unknown variant `Owner`, expected one of `none`, `limited`, `observer`, `owner`");
  EXPECT_EQ(kind_from_name("roll_table"), DocKind::roll_table);
  // A near miss gives no kind at all; the lookup doesn't ignore a lost underscore, just as the
  // reader above doesn't ignore case.
  EXPECT_FALSE(kind_from_name("rolltable").has_value());
  EXPECT_EQ(kind_name(DocKind::chat_message), "chat_message");
}

// ---------------------------------------------------------------------------------------
// Operations and changes

std::string op_result(std::string_view text) {
  // An operation is taken in whole before it is read, as inside a `submit`: its failures
  // carry no position of their own.
  const json::TextTree tree = json::parse_tree(json::write(parse_json(text)), true);
  // Syntax failures are turned into text here as well, so a broken row shows up as a mismatch in
  // the table and not as a read from an empty or partial tree.
  if (tree.nodes.empty() || tree.error) return json::to_error(tree, json::syntax_failure(tree)).text();
  Op op;
  // The false flag drops positions, as for the second pass of read_client_msg. The last flag,
  // which that function sets to true, is left out here, so a null is called "unit value" in these
  // rows.
  json::Status status = json::read_into(json::TextRef{&tree, 0, false}, op);
  if (!status) return json::to_error(std::move(status.error())).text();
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        // The final branch takes whatever is not create, update or delete. A fifth kind of
        // operation would land there and be treated as a move, so it needs a branch of its own.
        // "top" stands for a move without a parent.
        if constexpr (std::is_same_v<T, CreateOp>) return "create " + o.doc.id;
        else if constexpr (std::is_same_v<T, UpdateOp>)
          return "update " + o.id + " " + json::write(o.patch) + (o.ownership ? " with ownership" : "");
        else if constexpr (std::is_same_v<T, DeleteOp>) return "delete " + o.id + " " + std::to_string(o.base_version);
        else return "move " + o.id + " " + (o.parent ? *o.parent : "top");
      },
      op);
}

// Each row gives an operation and either its summary from op_result or the exact error text.
TEST(OpCodec, ReadsEachFormAndRefusesWithItsTexts) {
  const std::string tags = "one of `create`, `update`, `delete`, `move`";
  // The tag may be a name or an index: 1 selects update, 4 is past the last of four, and -1 is
  // refused as a wrong type, not a wrong value. The tag may also stand behind other members. In
  // positional rows the lengths don't count the tag, so `["delete"]` has length 0 and the update
  // row with five values after its tag reports 5. A missing patch prints as null, a null ownership
  // counts as absent, and an empty object counts as an ownership.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"op":"delete","id":"d","base_version":3})", "delete d 3"},
      {R"({"id":"d","note":{"x":[1]},"base_version":3,"op":"delete"})", "delete d 3"},
      {R"({"id":"d","op":"move","base_version":0})", "move d top"},
      {R"({"op":"move","id":"d","base_version":0,"parent":null})", "move d top"},
      {R"({"op":1,"id":"u","base_version":0})", "update u null"},
      {R"({"op":"update","id":"u","base_version":0,"patch":{},"ownership":{}})", "update u {} with ownership"},
      {R"({"op":"update","id":"u","base_version":0,"ownership":null})", "update u null"},
      {R"({"op":"create","doc":{"id":"c","kind":"scene","data":{},"ownership":{"default":{"none":{}}}}})", "create c"},
      {R"({"op":"Create"})", "unknown variant `Create`, expected " + tags},
      {R"({"op":"Move"})", "unknown variant `Move`, expected " + tags},
      {R"({"op":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"("delete")", "invalid type: string \"delete\", expected internally tagged enum Op"},
      {"null", "invalid type: unit value, expected internally tagged enum Op"},
      {R"({"id":"x"})", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"op":"update"})", "missing field `id`"},
      {R"({"op":"delete","id":"d"})", "missing field `base_version`"},
      {R"({"op":"delete","id":"d","base_version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"delete","id":"d","base_version":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"op":"delete","id":"d","base_version":18446744073709551615})", "delete d 18446744073709551615"},
      {R"({"op":"delete","id":5,"base_version":1})", "invalid type: integer `5`, expected a string"},
      {R"(["delete","d",3])", "delete d 3"},
      {R"(["move","d",1])", "move d top"},
      {R"(["delete"])", "invalid length 0, expected struct variant Op::Delete with 2 elements"},
      {R"(["create",{"id":"a","kind":"scene","data":{}},{"id":"b","kind":"scene","data":{}}])",
       "invalid length 2, expected 1 element in sequence"},
      {R"(["update","u",1,null,null,5])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(op_result(text), expected) << text;
}

TEST(ChangeCodec, WritesMembersInTheirOrder) {
  std::string out;
  write_changes(out, {});
  EXPECT_EQ(out, "[]");
  // Cleared so that the next comparison sees only the text of the second call.
  out.clear();
  Document d = doc("d", DocKind::scene);
  // The changes are written in the order given, removal first. A removal carries only id and kind,
  // while an upsert carries the whole document.
  write_changes(out, {RemoveChange{"t1", DocKind::token}, UpsertChange{d}});
  // The id is taken from `d` because the helper's argument need not be the id it gives the
  // document.
  EXPECT_EQ(out, R"([{"c":"remove","id":"t1","kind":"token"},{"c":"upsert","doc":{"id":")" + d.id +
                     R"(","kind":"scene","data":{},"ownership":{"default":"none"},"version":1}}])");
}

// ---------------------------------------------------------------------------------------
// Client messages

std::string client_result(std::string_view text) {
  auto read = read_client_frame(text);
  if (!read) return read.error();
  // Reduces a message to the parts the table checks. Optional members appear as a word when
  // present, so a row can tell a null or missing member from one that was read. Types without a
  // branch, redo among them, give "other", which proves only that the frame was accepted.
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // Broadcast data is cut to 12 characters, which keeps the row with 126 nested arrays
        // readable. A roll's mode is printed as its number, so 2 is blind and 3 is self.
        if constexpr (std::is_same_v<T, PingMsg>) return "ping " + json::format_f64(m.time);
        else if constexpr (std::is_same_v<T, UndoMsg>) return "undo";
        else if constexpr (std::is_same_v<T, SubmitMsg>) return "submit " + m.batch + " " + std::to_string(m.ops.size());
        else if constexpr (std::is_same_v<T, RollMsg>)
          return "roll " + std::to_string(static_cast<int>(m.mode)) + (m.flavor ? " flavor" : "") +
                 (m.speaker ? " speaker" : "") + (m.combatant ? " combatant" : "") + (m.flags ? " flags" : "");
        else if constexpr (std::is_same_v<T, ShareCodeMsg>) return "share " + std::to_string(m.with.size());
        else if constexpr (std::is_same_v<T, TransferMsg>)
          return "transfer " + m.batch + " " + m.trade.from + ">" + m.trade.to + (m.trade.item ? " item" : "") +
                 (m.trade.quantity ? " quantity" : "") + (m.trade.currency ? " currency" : "");
        else if constexpr (std::is_same_v<T, RevisionMsg>) return "revision " + std::to_string(m.id);
        else if constexpr (std::is_same_v<T, BroadcastMsg>) return "broadcast " + json::write(m.data).substr(0, 12);
        else return "other";
      },
      *read);
}

// The surrounding object takes one level itself, so a depth of 126 makes 127 levels in the text
// and a depth of 127 makes 128.
std::string nested_arrays(int depth) {
  return R"({"t":"broadcast","scene":"s","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ClientMsgCodec, ReadsFramesAndRefusesWithPositionsWhereTheTextIsAtFault) {
  // Must list the names in the order of client_msg_names, since the error text is built from that
  // array.
  const std::string names =
      "one of `submit`, `undo`, `redo`, `ping`, `broadcast`, `roll`, `transfer`, `share_code`, `body_open`, "
      "`body_update`, `body_init`, `body_awareness`, `body_close`, `body_snapshot`, `backlinks`, `seen`, "
      "`revisions`, `revision`, `save_revision`, `name_revision`";
  // The nesting limit lies between the two nested_arrays rows: 126 reads, 127 fails. The text
  // before the brackets is 36 characters long, so the 127th bracket is at column 163. For ids, 1e1
  // is refused as the float 10.0 although its value is whole, and 9223372036854775808 is one above
  // the largest i64. A repeated key inside `currency` is accepted, while a repeated message member
  // is an error. The `sv` row shows that its content is not checked as base64 at this stage.
  const std::pair<std::string, std::string> cases[] = {
      // First pass: positioned.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMsg at line 1 column 1"},
      {"{}", "missing field `t` at line 1 column 2"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"({"t":"Submit"})", "unknown variant `Submit`, expected " + names + " at line 1 column 13"},
      {R"({"t":"undo","t":"undo"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":"ping")", "EOF while parsing an object at line 1 column 11"},
      {R"({"t":"undo"} x)", "trailing characters at line 1 column 14"},
      {nested_arrays(127), "recursion limit exceeded at line 1 column 163"},
      // Second pass: no position.
      {nested_arrays(126), "broadcast [[[[[[[[[[[["},
      {R"({"t":"ping","time":5})", "ping 5.0"},
      {R"({"time":5,"t":"ping"})", "ping 5.0"},
      {R"(["ping",5])", "ping 5.0"},
      {R"({"t":"ping","time":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"t":"undo","x":[1,{"y":null}]})", "undo"},
      {R"(["undo"] )", "undo"},
      {R"(["undo",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"roll","batch":"b","formula":"1d6"})", "roll 0"},
      {R"({"t":"roll","batch":"b","formula":"1d6","mode":"blind","flavor":null,"speaker":{},"flags":[]})",
       "roll 2 speaker flags"},
      {R"({"t":"roll","batch":"b","formula":"1d6","mode":{"self":{}}})", "roll 3"},
      {R"({"t":"roll","batch":"b","formula":"1d6","mode":"loud"})",
       "unknown variant `loud`, expected one of `public`, `gm`, `blind`, `self`"},
      {R"({"t":"roll","batch":"b","formula":"1d6","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"t":"share_code","batch":"b","entry":"e","block":"k"})", "share 0"},
      {R"({"t":"share_code","batch":"b","entry":"e","block":"k","with":null})",
       "invalid type: null, expected a sequence"},
      // A found null is "null" in every client-message error, "unit value" inside operations.
      {"null", "invalid type: null, expected internally tagged enum ClientMsg at line 1 column 4"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"([null])", "invalid type: null, expected variant identifier at line 1 column 5"},
      {R"({"t":"roll","batch":"b","formula":"1d6","mode":null})", "invalid type: null, expected string or map"},
      {R"({"t":"roll","batch":null,"formula":"1d6"})", "invalid type: null, expected a string"},
      {R"(["roll",null,"1d6"])", "invalid type: null, expected a string"},
      {R"({"t":"ping","time":null})", "invalid type: null, expected f64"},
      {R"({"t":"seen","tokens":["a",null]})", "invalid type: null, expected a string"},
      {R"({"t":"transfer","batch":"b","from":"a","to":"c","currency":{"gp":null}})",
       "invalid type: null, expected f64"},
      {R"({"t":"revision","entry":"e","id":null})", "invalid type: null, expected i64"},
      {R"({"t":"submit","batch":"b","ops":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"submit","batch":"b","ops":[null]})", "invalid type: unit value, expected internally tagged enum Op"},
      {R"({"t":"submit","batch":"b","ops":[{"op":"delete","id":null,"base_version":1}]})",
       "invalid type: unit value, expected a string"},
      {R"({"t":"transfer","batch":"b","from":"a","to":"c","note":1})", "transfer b a>c"},
      {R"({"t":"transfer","to":"c"})", "missing field `batch`"},
      {R"({"t":"transfer","batch":"b","to":"c"})", "missing field `from`"},
      {R"({"t":"transfer","batch":"b","from":"a","to":"c","quantity":2,"currency":{"gp":1,"gp":2}})",
       "transfer b a>c quantity currency"},
      {R"({"t":"transfer","batch":"b","from":"a","to":"c","currency":[]})", "invalid type: sequence, expected a map"},
      {R"(["transfer","b","a","c"])", "invalid type: sequence, expected struct variant ClientMsg::Transfer"},
      {R"({"t":"submit","batch":"b","ops":[]})", "submit b 0"},
      {R"({"t":"submit","batch":"b","batch":"c","ops":[]})", "duplicate field `batch`"},
      {R"({"t":"submit"})", "missing field `batch`"},
      {R"(["submit","x"])", "invalid length 1, expected struct variant ClientMsg::Submit with 2 elements"},
      {R"({"t":"submit","batch":"b","ops":[{"op":"delete","id":"d","base_version":1},"delete"]})",
       "invalid type: string \"delete\", expected internally tagged enum Op"},
      {R"({"t":"submit","batch":"b","ops":[{"op":"update","id":"a","id":"b","base_version":1}]})",
       "duplicate field `id`"},
      {R"({"t":"submit","batch":"b","ops":[{"op":"create","doc":{"id":"a","id":"b","kind":"scene","data":{}}}]})",
       "duplicate field `id`"},
      {R"({"t":"revision","entry":"e","id":-4})", "revision -4"},
      {R"({"t":"revision","entry":"e","id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"t":"revision","entry":"e","id":1e1})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"t":"revision","entry":"e","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"body_open","entry":"e","sv":"not base64!"})", "other"},
  };
  // The input is added to the failure output because many rows share the same expected text.
  for (const auto& [text, expected] : cases) EXPECT_EQ(client_result(text), expected) << text;
}

// ---------------------------------------------------------------------------------------
// Server messages

std::string server_text(const ServerMsg& msg) {
  std::string out;
  write_server_msg(out, msg);
  return out;
}

// Compares exact text, so a changed member order, an added space or a different number form fails
// the test.
TEST(ServerMsgCodec, WritesCompactMembersInOrder) {
  Document d = doc("d", DocKind::scene);
  // An absent optional is not written the same way everywhere: `batch` of an applied message is
  // left out, while `created`, `name` and `before` of revisions are written as null. Doubles keep
  // a fraction, so a time of 1 becomes 1.0. Quotes and line breaks are escaped, but the two bytes
  // of the accented letter pass through unchanged. Empty lists are written as `[]`, and the keys
  // of broadcast data come out sorted, `a` before `b`.
  const std::pair<ServerMsg, std::string> cases[] = {
      {NoticeMsg{"hello"}, R"({"t":"notice","text":"hello"})"},
      {NoticeMsg{"say \"hi\"\nnow \xC3\xA9"}, "{\"t\":\"notice\",\"text\":\"say \\\"hi\\\"\\nnow \xC3\xA9\"}"},
      {AppliedMsg{3, "u", "b1", {}}, R"({"t":"applied","seq":3,"by":"u","batch":"b1","changes":[]})"},
      {AppliedMsg{3, "u", std::nullopt, {RemoveChange{"x", DocKind::wall}}},
       R"({"t":"applied","seq":3,"by":"u","changes":[{"c":"remove","id":"x","kind":"wall"}]})"},
      {PongMsg{1, 2.5}, R"({"t":"pong","time":1.0,"server":2.5})"},
      {WelcomeMsg{assistant_user, {}, 0, {}},
       R"({"t":"welcome","user":{"id":")" + assistant_user.id +
           R"(","name":"Assistant","role":"assistant_gm"},"users":[],"seq":0,"docs":[]})"},
      {WelcomeMsg{player_user, {player_user}, 7, {d}},
       R"({"t":"welcome","user":{"id":")" + player_user.id + R"(","name":"Player","role":"player"},"users":[{"id":")" +
           player_user.id + R"(","name":"Player","role":"player"}],"seq":7,"docs":[{"id":")" + d.id +
           R"(","kind":"scene","data":{},"ownership":{"default":"none"},"version":1}]})"},
      {PresenceMsg{}, R"({"t":"presence","online":[]})"},
      {RevisionsOutMsg{"e", {RevisionItem{1, std::nullopt, {}, std::nullopt}, RevisionItem{2, 5, {"a"}, "n"}}},
       R"({"t":"revisions","entry":"e","revisions":[{"id":1,"created":null,"authors":[],"name":null},)"
       R"({"id":2,"created":5,"authors":["a"],"name":"n"}]})"},
      {RevisionOutMsg{"e", -1, "<p>", std::nullopt}, R"({"t":"revision","entry":"e","id":-1,"html":"<p>","before":null})"},
      {BodySyncMsg{"e", "u", "s", true}, R"({"t":"body_sync","entry":"e","update":"u","sv":"s","empty":true})"},
      {BroadcastOutMsg{"u", "s", parse_json(R"({"b":1,"a":[null]})")},
       R"({"t":"broadcast","from":"u","scene":"s","data":{"a":[null],"b":1}})"},
      {BacklinksOutMsg{"e", {BacklinkItem{"src", "link"}}},
       R"({"t":"backlinks","entry":"e","links":[{"source":"src","via":"link"}]})"},
      {RejectedMsg{"b", "empty batch"}, R"({"t":"rejected","batch":"b","reason":"empty batch"})"},
      {ClosedMsg{"no game in session"}, R"({"t":"closed","reason":"no game in session"})"},
      {SystemChangedMsg{"dnd5e"}, R"({"t":"system_changed","id":"dnd5e"})"},
      {RevealedMsg{{"e1"}}, R"({"t":"revealed","entries":["e1"]})"},
      {BodyClosedMsg{"e", "the entry was deleted"}, R"({"t":"body_closed","entry":"e","reason":"the entry was deleted"})"},
  };
  for (const auto& [msg, expected] : cases) EXPECT_EQ(server_text(msg), expected);
  // Counted by hand: 21 characters up to and including the colon after `text`, 7 for the quoted
  // word and 1 for the closing brace make 29, so nothing such as a line break follows the message.
  EXPECT_EQ(server_text(NoticeMsg{"hello"}).size(), 29u);
}

}  // namespace
}  // namespace kestu::server
