/*
 * Runs tool_chat, tool_roll and parse_roll_mode on the small world from chat_world and compares
 * what they answer and store with exact JSON text. A case gives the arguments as JSON, the tool is
 * called as a chosen user, and the id in a chat answer leads back to the stored message. Tables of
 * successful posts build a new world for each case, so that messages do not pile up. The refusal
 * table shares one world on purpose, since its unchanged sequence number shows that nothing was
 * written.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/mcp/table_shared.hpp"
#include "server/mcp/table_test_support.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// A token and an actor the player owns, a token of nobody's on a scene everyone sees.
std::vector<Document> chat_world() {
  Document scene = visible_scene("scene");
  Document hero = doc("hero", DocKind::actor, R"({"name":"Hero"})");
  hero.ownership = owned_by(player_user.id);
  Document token = doc("tok", DocKind::token, R"({"name":"Hero's token"})", "scene");
  token.ownership = owned_by(player_user.id);
  // The orc has no ownership set, so the player is refused as its speaker while the GM is not. Its
  // actor "x" names no document here, which shows that the speaker copies the link without looking
  // it up.
  Document orc = doc("orc", DocKind::token, R"({"name":"Orc","actor":"x"})", "scene");
  return {scene, hero, token, orc, doc("item", DocKind::item, R"({"name":"Sword"})")};
}

// The answer must hold a value, so callers test it first. The reference points into the world's
// documents and is good only while the fixture lives.
const Document& posted_message(const LiveWorld& world, const ToolOutcome& answer) {
  const Document* message = find_doc(world, (*answer)["posted"].get<std::string>());
  EXPECT_NE(message, nullptr);
  return *message;
}

TEST(Chat, StyleAndSpeaker) {
  const std::string hero = id16("hero");
  const std::string token = id16("tok");
  // Doubled braces are how fmt writes a literal brace. Members stand in alphabetical order because
  // that is how the JSON is written out.
  const std::string token_speaker = fmt::format(R"({{"actor":null,"name":"Hero's token","token":"{}"}})", token);
  const std::string actor_speaker = fmt::format(R"({{"actor":"{}","name":"Hero"}})", hero);
  // Each row holds the arguments, the expected message type and the expected speaker. The "ooc"
  // row with a speaker expects null, and the last row shows that a numeric style and an empty
  // speaker count as not given.
  const std::vector<std::tuple<std::string, std::string_view, std::string>> cases = {
      {R"({"text":"hi"})", "ooc", "null"},
      {R"({"text":"hi","style":"say"})", "ooc", "null"},
      {fmt::format(R"({{"text":"hi","speaker":"{}"}})", token), "ic", token_speaker},
      {fmt::format(R"({{"text":"hi","style":"ooc","speaker":"{}"}})", hero), "ooc", "null"},
      {fmt::format(R"({{"text":"hi","style":"emote","speaker":"{}"}})", hero), "emote", actor_speaker},
      {R"({"text":"hi","style":"emote"})", "emote", "null"},
      {R"({"text":"hi","style":"shout"})", "ic", "null"},
      {R"({"text":"hi","style":5,"speaker":""})", "ooc", "null"},
  };
  for (const auto& [args, type, speaker] : cases) {
    WorldFixture fx(chat_world());
    auto answer = tool_chat(fx.world, session_of(player_user), "mcp:key:b", "agent", parse_json(args));
    ASSERT_TRUE(answer) << args << ": " << answer.error().message;
    const Document& message = posted_message(fx.world, answer);
    EXPECT_EQ(message.type, type) << args;
    EXPECT_EQ(json::write(message.data["speaker"]), speaker) << args;
    EXPECT_EQ(message.data["via"], "agent");
    EXPECT_EQ(message.data["author"], player_user.id);
    EXPECT_EQ(json::write(message.data["whisper"]), "[]");
    // The tool sets no created member itself, so this shows that applying the batch adds the time.
    EXPECT_TRUE(message.data["created"].is_number_unsigned());
  }
}

TEST(Chat, WhisperRecipients) {
  struct Case {
    std::string args;
    std::string expected;  // the whisper list, or the failure
  };
  // The first row also shows that a whisper wins over "emote" and that names match in any case.
  // The second skips the number 5 and keeps the order given, mixing an id with a name. The last
  // passes plain text where a list is expected and so posts an ordinary message.
  const std::vector<Case> cases = {
      {R"({"text":"psst","whisper":["OTHER"],"style":"emote"})", fmt::format(R"(["{}"])", other_player.id)},
      {fmt::format(R"({{"text":"psst","whisper":[5,"{}","other"]}})", gm_user.id),
       fmt::format(R"(["{}","{}"])", gm_user.id, other_player.id)},
      {R"({"text":"psst","whisper":["Gamemaster","gamemaster"]})", fmt::format(R"(["{}","{}"])", gm_user.id, gm_user.id)},
      {R"({"text":"psst","whisper":["Nobody"]})", "no player Nobody"},
      {R"({"text":"psst","whisper":"Other"})", "[]"},
  };
  for (const Case& c : cases) {
    WorldFixture fx(chat_world());
    auto answer = tool_chat(fx.world, session_of(player_user), "b", "agent", parse_json(c.args));
    if (!answer) {
      EXPECT_EQ(answer.error().message, c.expected) << c.args;
      continue;
    }
    const Document& message = posted_message(fx.world, answer);
    EXPECT_EQ(json::write(message.data["whisper"]), c.expected) << c.args;
    // With an empty whisper list and neither style nor speaker, the type falls back to "ooc".
    EXPECT_EQ(message.type, c.expected == "[]" ? "ooc" : "whisper") << c.args;
  }
}

TEST(Chat, Refusals) {
  WorldFixture fx(chat_world());
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"text":""})", "text is required"},
      {R"({"text":5})", "text is required"},
      {fmt::format(R"({{"text":"{}"}})", std::string(20001, 'a')), "that message is too long"},
      {fmt::format(R"({{"text":"{}"}})", [] {
         std::string text;
         // The euro sign takes three bytes in UTF-8, so 7000 of them make 21000 bytes: over the
         // limit in bytes though far below 20000 characters.
         for (int i = 0; i < 7000; ++i) text += "\u20ac";
         return text;
       }()), "that message is too long"},
      {fmt::format(R"({{"text":"hi","speaker":"{}"}})", id16("item")), "no such speaker"},
      {fmt::format(R"({{"text":"hi","speaker":"{}"}})", id16("scene")), "no such speaker"},
      {fmt::format(R"({{"text":"hi","speaker":"{}","style":"ooc"}})", id16("orc")),
       "you can only speak as tokens and actors you control"},
      {fmt::format(R"({{"text":"hi","speaker":"{}","whisper":["Nobody"]}})", id16("orc")),
       "you can only speak as tokens and actors you control"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(outcome_text(tool_chat(fx.world, session_of(player_user), "b", "agent", parse_json(args))), expected)
        << args.substr(0, 60);
  }
  EXPECT_EQ(outcome_text(tool_chat(fx.world, session_of(observer_user), "b", "agent", parse_json(R"({"text":"hi"})"))),
            "observers cannot create documents");
  // Still zero after every refusal above, the observer's included, so none of them stored a batch.
  // This must stay ahead of the accepted messages below, which do write.
  EXPECT_EQ(fx.world.seq, 0u);
  // Exactly 20000 bytes is taken, and a GM speaks as anyone.
  EXPECT_TRUE(tool_chat(fx.world, session_of(player_user), "b", "agent",
                        parse_json(fmt::format(R"({{"text":"{}"}})", std::string(20000, 'a')))));
  auto as_orc = tool_chat(fx.world, session_of(gm_user), "b", "agent",
                          parse_json(fmt::format(R"({{"text":"grr","speaker":"{}"}})", id16("orc"))));
  ASSERT_TRUE(as_orc) << as_orc.error().message;
  EXPECT_EQ(json::write(posted_message(fx.world, as_orc).data["speaker"]),
            fmt::format(R"({{"actor":"x","name":"Orc","token":"{}"}})", id16("orc")));
}

TEST(ParseRollMode, Words) {
  // The null arguments show that a value which is not even an object gives the default mode
  // instead of a failure.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "public"}, {R"({"mode":""})", "public"}, {R"({"mode":3})", "public"}, {R"(null)", "public"},
      {R"({"mode":"gm"})", "gm"}, {R"({"mode":"blind"})", "blind"}, {R"({"mode":"self"})", "self"},
      {R"({"mode":"Public"})", "mode must be public, gm, blind or self"},
  };
  for (const auto& [args, expected] : cases) {
    auto mode = parse_roll_mode(parse_json(args));
    // The mode's number is used as an index into the name table, so this holds only while the
    // table lists the names in the order of the enum's values. A refusal is compared by its
    // message.
    std::string got = mode ? std::string(json::Enum<RollMode>::names[static_cast<std::size_t>(*mode)].second) : mode.error().message;
    EXPECT_EQ(got, expected) << args;
  }
}

TEST(Roll, ModesAndAnswers) {
  // The formula "7" rolls no dice, so its total is always 7.0 and can be compared exactly. The
  // blind row must show the notice without the total.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"formula":"7","mode":"self"})", R"({"dice":"7","formula":"7","total":7.0})"},
      {R"({"formula":"7","mode":"gm"})", R"({"dice":"7","formula":"7","total":7.0})"},
      {R"({"formula":"7","label":""})", R"({"dice":"7","formula":"7","total":7.0})"},
      {R"({"formula":"7","mode":"blind"})", R"({"rolled":"blind: only the GMs see the result"})"},
      {R"({"formula":""})", "formula is required"},
      {R"({"formula":"7","mode":"GM"})", "mode must be public, gm, blind or self"},
  };
  for (const auto& [args, expected] : cases) {
    WorldFixture fx(chat_world());
    EXPECT_EQ(outcome_text(tool_roll(fx.world, session_of(player_user), "b", "agent", parse_json(args))), expected)
        << args;
  }
  WorldFixture fx(chat_world());
  auto labelled = tool_roll(fx.world, session_of(player_user), "b", "agent",
                            parse_json(fmt::format(R"({{"formula":"2","label":"Stealth","speaker":"{}"}})", id16("tok"))));
  ASSERT_TRUE(labelled) << labelled.error().message;
  // The tool's answer has no message id, so the message is found by its kind. The world starts
  // without chat messages, which leaves only the one this roll made.
  const Document* message = nullptr;
  for (const auto& [id, d] : fx.world.docs) {
    if (d.kind == DocKind::chat_message) message = &d;
  }
  ASSERT_NE(message, nullptr);
  // Without a separate member for it, the label is looked for as the message's content.
  EXPECT_EQ(message->data["content"], "Stealth");
  EXPECT_EQ(message->data["via"], "agent");
  EXPECT_EQ(message->data["speaker"]["token"], id16("tok"));
  EXPECT_EQ(outcome_text(tool_roll(fx.world, session_of(player_user), "b", "agent",
                                   parse_json(fmt::format(R"({{"formula":"2","speaker":"{}"}})", id16("orc"))))),
            "you can only speak as tokens and actors you control");
}

// Each answer holds its own roll even when an earlier roll message of the user carries a
// later time (two rolls in one millisecond, or the clock stepped back).
TEST(Roll, ReadsBackItsOwnMessage) {
  WorldFixture fx(chat_world());
  auto first = tool_roll(fx.world, session_of(player_user), "b1", "agent", parse_json(R"({"formula":"5"})"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["total"], 5.0);
  // Moves the first roll's time far ahead. A tool that read back the newest message would then
  // answer 5 for the second call, where 7 is expected.
  for (auto& [id, d] : fx.world.docs) {
    if (d.kind == DocKind::chat_message) d.data["created"] = std::uint64_t{99999999999999};
  }
  auto second = tool_roll(fx.world, session_of(player_user), "b2", "agent", parse_json(R"({"formula":"7"})"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["total"], 7.0);
}

}  // namespace
}  // namespace kestu::server
