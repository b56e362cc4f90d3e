/*
 * Sends constant and random formulas through roll_dice in small fixture worlds and compares the
 * stored result or the refusal text. For decode rolls, decode_world builds the documents,
 * decode_roll the request aimed at them, and codes_of reads back what the roll recorded on the
 * entry. Where a total matters the formula is a constant, so the outcome doesn't depend on the
 * world's generator. The remaining cases pin the size limit on flags, the whisper list of each
 * mode, and which rolls enter the roller's undo history.
 */
#include "server/live/rolls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using namespace testing;

// An entry holding one coded block, a character the player owns and one they do not.
std::vector<Document> decode_world(std::string_view block_attributes, std::string_view codes_json = "{}") {
  // The block's html sits inside a JSON string, so callers must pass attributes with their quotes
  // already escaped as \". Unescaped quotes would end the string early and break the JSON.
  Document entry = doc("entry", DocKind::entry,
                       fmt::format(R"({{"name":"Letter","body":{{"html":"<p data-code=\"b1\" {}>Secret</p>"}},"codes":{}}})",
                                   block_attributes, codes_json));
  // Observer level lets the player read the entry without owning it, so progress recorded in these
  // tests comes from the roll and not from a right to edit the entry.
  entry.ownership.default_level = AccessLevel::observer;
  Document hero = doc("hero", DocKind::actor, R"({"name":"Hero"})");
  hero.ownership = owned_by(player_user.id);
  // The name is a number, which makes the refusal fall back to "That character" where hero's uses
  // the name.
  Document nameless = doc("nameless", DocKind::actor, R"({"name":7})");
  nameless.ownership = owned_by(player_user.id);
  Document stranger = doc("stranger", DocKind::actor, R"({"name":"Stranger"})");
  return {entry, hero, nameless, stranger};
}

// Names the entry, block and character by the ids decode_world gives them. An actor that world
// doesn't hold, such as "nobody", still makes a well-formed request and is refused only when
// looked up.
RollRequest decode_roll(std::string_view formula, std::string_view actor = "hero") {
  RollRequest request;
  request.formula = std::string(formula);
  request.flags = parse_json(fmt::format(R"({{"decode":{{"entry":"{}","block":"b1","actor":"{}"}}}})", id16("entry"), id16(actor)));
  return request;
}

// Dereferences the lookup unchecked, so the world must hold the entry from decode_world.
std::string codes_of(const LiveWorld& world) {
  const Document* entry = find_doc(world, id16("entry"));
  return json::write(entry->data["codes"]);
}

// Folds both outcomes into one text, so a single comparison shows either the unexpected refusal or
// the unexpected success.
std::string failure(const std::expected<std::string, std::string>& rolled) { return rolled ? "(rolled)" : rolled.error(); }

// Decoding with the default ladder against DC 10: the level reached by each total.
TEST(RollDice, DecodeRollsClimbTheLadder) {
  // Values are spliced into the attributes and the JSON as text; an empty `ladder` leaves the
  // data-ladder attribute out, which selects the default one.
  struct Case {
    std::string_view formula;
    std::string_view dc;
    std::string_view ladder;
    std::string_view progress;  // the player's before the roll
    std::string_view expected_user;
  };
  // Against DC 10 a total of 5 stays at 0, 6 and 9.7 reach 25, and 30 reaches 90. A `0:100` ladder
  // ends at 95, not 100, and the unreadable ladder `bad` still gives 90. A player already at 80
  // who rolls 12 on `0:50` keeps 80, because a lower level doesn't replace a higher one.
  const Case cases[] = {
      {"6", "10", "", "0", "25"},
      {"9.7", "10", "", "0", "25"},
      {"30", "10", "", "0", "90"},
      {"5", "10", "", "0", "0"},
      {"20", "0", R"(data-ladder=\"0:100\")", "0", "95"},
      {"12", "10", R"(data-ladder=\"0:50\")", "80", "80"},
      {"10", "-5", R"(data-ladder=\"bad\")", "0", "90"},
      {"21", "15", "", "0", "75"},
      {"27.9", "15", "", "0", "90"},
      {"10", "15", "", "0", "0"},
      {"15", "15", R"(data-ladder=\"0:100\")", "0", "95"},
  };
  // Each case needs its own world: the first roll records a try for hero, and a second by the same
  // player would be refused.
  for (const Case& c : cases) {
    std::string attributes = fmt::format(R"(data-dc=\"{}\" {})", c.dc, c.ladder);
    // Progress is keyed by user id, while the try recorded by the roll is keyed by character id.
    std::string progress = fmt::format(R"({{"b1":{{"users":{{"{}":{}}}}}}})", player_user.id, c.progress);
    WorldFixture fx(decode_world(attributes, progress));
    auto rolled = roll_dice(fx.world, player_user, "b", decode_roll(c.formula));
    ASSERT_TRUE(rolled) << c.formula << ": " << rolled.error();
    std::string total(c.formula);
    // The total is stored as a floating-point number, so formula 6 is written back as 6.0 while
    // 9.7 stays as it is.
    if (total.find('.') == std::string::npos) total += ".0";
    EXPECT_EQ(codes_of(fx.world), fmt::format(R"({{"b1":{{"tried":{{"{}":{}}},"users":{{"{}":{}}}}}}})", id16("hero"),
                                              total, player_user.id, c.expected_user))
        << c.formula << " " << c.dc << " " << c.ladder;
    // A decode roll enters no undo history.
    EXPECT_TRUE(fx.world.history[player_user.id].undo.empty());
  }
}

TEST(RollDice, DecodeRollRefusals) {
  // Hero and nameless both have a recorded try, so the player is refused for either. Stranger has
  // none, which leaves ownership as the reason for its refusal.
  WorldFixture fx(decode_world(R"(data-dc=\"12\")",
                               fmt::format(R"({{"b1":{{"tried":{{"{}":3,"{}":4}}}}}})", id16("hero"), id16("nameless"))));
  EXPECT_EQ(failure(roll_dice(fx.world, player_user, "b", decode_roll("1d20"))),
            "Hero has already tried to decode this. The GM can allow another try.");
  EXPECT_EQ(failure(roll_dice(fx.world, player_user, "b", decode_roll("1d20", "nameless"))),
            "That character has already tried to decode this. The GM can allow another try.");
  EXPECT_EQ(failure(roll_dice(fx.world, player_user, "b", decode_roll("1d20", "stranger"))),
            "You can only decode as your own character.");
  EXPECT_EQ(failure(roll_dice(fx.world, player_user, "b", decode_roll("1d20", "nobody"))), "That character isn't here.");
  // A GM may roll again, with any character.
  EXPECT_EQ(failure(roll_dice(fx.world, gm_user, "b", decode_roll("1d20", "hero"))), "(rolled)");

  // The GM makes these rolls, since neither an earlier try nor ownership stops a GM; the refusal
  // must then come from what the request names.
  RollRequest missing_block = decode_roll("1d20");
  missing_block.flags->at("decode")["block"] = "b2";
  EXPECT_EQ(failure(roll_dice(fx.world, gm_user, "b", missing_block)), "That coded text isn't in the entry any more.");
  RollRequest long_id = decode_roll("1d20");
  // A block id of 65 characters fails the check on the request's form, so it gets a different text
  // from the well-formed but absent `b2`.
  long_id.flags->at("decode")["block"] = std::string(65, 'b');
  EXPECT_EQ(failure(roll_dice(fx.world, gm_user, "b", long_id)), "a decode roll names an entry, a block and a character");
  RollRequest no_entry = decode_roll("1d20");
  no_entry.flags->at("decode")["entry"] = id16("nothing");
  EXPECT_EQ(failure(roll_dice(fx.world, gm_user, "b", no_entry)), "That entry isn't here.");

  // Without a data-dc attribute there is nothing to roll against, and the player is refused before
  // any try is recorded.
  WorldFixture no_dc(decode_world(""));
  EXPECT_EQ(failure(roll_dice(no_dc.world, player_user, "b", decode_roll("1d20"))),
            "The GM hasn't set a DC for this coded text yet.");
}

TEST(RollDice, FlagsAreASmallObject) {
  WorldFixture fx;
  auto with_flags = [&](json::Value flags) {
    RollRequest request;
    request.formula = "1";
    request.flags = std::move(flags);
    return failure(roll_dice(fx.world, player_user, "b", std::move(request)));
  };
  // {"a":"..."} is 8 bytes around the text.
  EXPECT_EQ(with_flags(parse_json(fmt::format(R"({{"a":"{}"}})", std::string(16384 - 8, 'x')))), "(rolled)");
  // One byte over the limit: 16377 characters of text and 8 around them make 16385, where the case
  // above stops at exactly 16384.
  EXPECT_EQ(with_flags(parse_json(fmt::format(R"({{"a":"{}"}})", std::string(16385 - 8, 'x')))),
            "roll flags must be an object of at most 16 KB");
  for (std::string_view bad : {"[]", "3", R"("text")"}) {
    EXPECT_EQ(with_flags(parse_json(bad)), "roll flags must be an object of at most 16 KB") << bad;
  }
  // A JSON null counts as no flags at all, unlike the other values that aren't objects.
  EXPECT_EQ(with_flags(json::Value(nullptr)), "(rolled)");
}

TEST(RollDice, WhisperListsByMode) {
  WorldFixture fx;
  // Returns the stored whisper list as JSON, with " blind" added when the message is marked so.
  auto whisper_of = [&](const SessionUser& roller, RollMode mode) {
    RollRequest request;
    request.formula = "1";
    request.mode = mode;
    auto id = roll_dice(fx.world, roller, "b", std::move(request));
    EXPECT_TRUE(id) << id.error();
    const Document* message = find_doc(fx.world, *id);
    return json::write(message->data["whisper"]) + (message->data["blind"].get<bool>() ? " blind" : "");
  };
  std::string gm = "\"" + gm_user.id + "\"";
  std::string player = "\"" + player_user.id + "\"";
  EXPECT_EQ(whisper_of(player_user, RollMode::public_), "[]");
  // The GM comes first and the roller is added to read their own roll; a GM who rolls is listed
  // once. A blind roll leaves the roller out.
  EXPECT_EQ(whisper_of(player_user, RollMode::gm), "[" + gm + "," + player + "]");
  EXPECT_EQ(whisper_of(gm_user, RollMode::gm), "[" + gm + "]");
  EXPECT_EQ(whisper_of(player_user, RollMode::blind), "[" + gm + "] blind");
  EXPECT_EQ(whisper_of(player_user, RollMode::self), "[" + player + "]");
  // A plain roll is the roller's own step to undo.
  EXPECT_FALSE(fx.world.history[player_user.id].undo.empty());
}

}  // namespace
}  // namespace kestu::server
