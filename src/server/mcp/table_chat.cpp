// The chat and roll tools, and what the table tools share for their writes: who the user may
// speak as, how a roll shows, and how a tool's batch is applied.

#include <fmt/format.h>

#include "html/tag_scanner.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/accounts/auth.hpp"
#include "server/live/rolls.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

// Counted in bytes, not characters: 20000 ASCII letters pass, while 7000 euro signs take three
// bytes each in UTF-8, 21000 in all, and are refused.
constexpr std::size_t max_chat_bytes = 20000;

constexpr std::string_view text_required_text = "text is required";
constexpr std::string_view too_long_text = "that message is too long";
constexpr std::string_view no_player_text = "no player {}";
constexpr std::string_view formula_required_text = "formula is required";
constexpr std::string_view no_such_speaker_text = "no such speaker";
constexpr std::string_view speak_as_own_text = "you can only speak as tokens and actors you control";
constexpr std::string_view bad_mode_text = "mode must be public, gm, blind or self";
constexpr std::string_view blind_notice = "blind: only the GMs see the result";

// The user ids of the whisper list's text entries, in the order given; other entries are skipped.
ApiResult<json::Value> whisper_recipients(const LiveWorld& world, const json::Value& args) {
  json::Value ids = json::Value::array();
  const json::Value* whisper = member(args, "whisper");
  // A whisper that is not an array, such as the plain text "Other", counts as no whisper at all,
  // so the message is posted under the ordinary style rules.
  if (!whisper || !whisper->is_array()) return ids;
  for (const json::Value& entry : *whisper) {
    if (!entry.is_string()) continue;
    std::string_view wanted = text_of(entry);
    const SessionUser* found = nullptr;
    // Members are tried in their stored order and the first whose id matches exactly, or whose
    // name matches without regard to ASCII case, is taken.
    for (const SessionUser& member : world.members) {
      if (member.id == wanted || html::equals_ignoring_ascii_case(member.name, wanted)) {
        found = &member;
        break;
      }
    }
    // One unknown name refuses the whole call, so a whisper is not sent to just some of the people
    // it was meant for.
    if (!found) return tool_refusal(fmt::format(fmt::runtime(no_player_text), wanted));
    // Repeats are kept: "Gamemaster" and "gamemaster" in one list give the same id twice.
    ids.push_back(found->id);
  }
  return ids;
}

// A whisper overrides any style. A missing, empty or non-text style reads as "say", which becomes
// "ic" with a speaker and "ooc" without one. An unlisted word such as "shout" ends as "ic" even
// when nobody is named as speaker.
std::string_view message_style(const json::Value& args, bool whispered, bool has_speaker) {
  if (whispered) return "whisper";
  std::string_view style = text_arg(args, "style").value_or("say");
  if (style == "say") return has_speaker ? "ic" : "ooc";
  if (style == "ooc") return "ooc";
  if (style == "emote") return "emote";
  return "ic";
}

ApiResult<std::optional<json::Value>> speaker_of(const LiveWorld& world, const SessionUser& user,
                                                 const json::Value& args) {
  return check_speaker(world, user, text_arg(args, "speaker"));
}

}  // namespace

// The three members are always set, so a reader finds an explicit null actor for a token linked to
// none, and an empty name for a token without one.
json::Value token_speaker(const Document& token) {
  const json::Value* actor = member(token.data, "actor");
  json::Value speaker = json::Value::object();
  speaker["token"] = token.id;
  speaker["actor"] = actor ? *actor : json::Value(nullptr);
  speaker["name"] = member_text(token.data, "name").value_or(std::string_view());
  return speaker;
}

// An empty optional means that no speaker was asked for, which is not a failure. A document of
// another kind gets the same refusal as an id that does not exist. Ownership comes last and must
// be exactly the owner level, which a GM has here on any token or actor.
ApiResult<std::optional<json::Value>> check_speaker(const LiveWorld& world, const SessionUser& user,
                                                  std::optional<std::string_view> speaker_id) {
  if (!speaker_id) return std::nullopt;
  const Document* speaker = find_doc(world, *speaker_id);
  if (!speaker || (speaker->kind != DocKind::token && speaker->kind != DocKind::actor)) {
    return tool_refusal(no_such_speaker_text);
  }
  if (access_level(world.docs, user, *speaker) != AccessLevel::owner) return tool_refusal(speak_as_own_text);
  if (speaker->kind == DocKind::token) return token_speaker(*speaker);
  json::Value object = json::Value::object();
  object["actor"] = speaker->id;
  object["name"] = member_text(speaker->data, "name").value_or(std::string_view());
  return object;
}

// Names are compared exactly, so "Public" is refused, while a missing, empty or non-text mode
// falls back to "public".
ApiResult<RollMode> parse_roll_mode(const json::Value& args) {
  std::string_view mode = text_arg(args, "mode").value_or("public");
  for (const auto& [value, name] : json::Enum<RollMode>::names) {
    if (name == mode) return value;
  }
  return tool_refusal(bad_mode_text);
}

// Failures split in two: a batch that was turned down gives its text to the caller as a refusal,
// while one that could not be stored goes through not_stored_error.
ApiResult<std::uint64_t> apply_tool_batch(LiveWorld& world, const SessionUser& user, std::string batch,
                                          std::vector<Op> ops) {
  auto applied = apply_batch(world, user, std::move(batch), std::move(ops), Origin::submit, false);
  if (applied) return *applied;
  BatchFailure& failure = applied.error();
  if (!failure.not_stored) return tool_refusal(failure.text);
  return std::unexpected(not_stored_error(std::move(failure)));
}

// Checks run before anything is written, so a refusal leaves the world as it was. Their order
// decides which refusal shows: with both a foreign speaker and an unknown whisper name, the
// speaker's is given.
ToolOutcome tool_chat(LiveWorld& world, const AiSession& session, std::string_view batch_id, std::string_view key_name,
                      const json::Value& args) {
  const SessionUser& user = session.user;
  auto text = text_arg(args, "text");
  if (!text) return tool_refusal(text_required_text);
  if (text->size() > max_chat_bytes) return tool_refusal(too_long_text);
  const std::optional<json::Value> speaker = TRY(speaker_of(world, user, args));
  json::Value whisper = TRY(whisper_recipients(world, args));
  const std::string_view style = message_style(args, !whisper.empty(), speaker.has_value());

  Document message;
  message.id = TRY(new_random_id());
  message.kind = DocKind::chat_message;
  message.type = std::string(style);
  message.data = json::Value::object();
  message.data["author"] = user.id;
  message.data["content"] = *text;
  // An "ooc" message stores a null speaker even when one was given, though that speaker has
  // already been checked and could have refused the call.
  message.data["speaker"] = style != "ooc" && speaker ? *speaker : json::Value(nullptr);
  message.data["whisper"] = std::move(whisper);
  message.data["via"] = key_name;

  // Built before the message is moved into its op, because its id cannot be relied on after the
  // move.
  json::Value answer{{"posted", message.id}};
  std::vector<Op> ops;
  ops.push_back(CreateOp{std::move(message)});
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return answer;
}

ToolOutcome tool_roll(LiveWorld& world, const AiSession& session, std::string_view batch_id, std::string_view key_name,
                      const json::Value& args) {
  const SessionUser& user = session.user;
  auto formula = text_arg(args, "formula");
  if (!formula) return tool_refusal(formula_required_text);
  const RollMode mode = TRY(parse_roll_mode(args));

  RollRequest request;
  request.formula = std::string(*formula);
  request.mode = mode;
  if (auto label = text_arg(args, "label")) request.flavor = std::string(*label);
  request.speaker = TRY(speaker_of(world, user, args));
  request.via = std::string(key_name);
  auto rolled = roll_dice(world, user, std::string(batch_id), std::move(request));
  if (!rolled) return tool_refusal(rolled.error());
  // Returned before the message is read back, so the total of a blind roll does not reach the
  // caller.
  if (mode == RollMode::blind) return json::Value{{"rolled", blind_notice}};

  // The message this call created, by its id: the newest by time could be another roll made
  // in the same millisecond, or before a step back of the clock.
  const Document* message = find_doc(world, *rolled);
  const json::Value* roll = message ? member(message->data, "roll") : nullptr;
  // When the message or its roll object cannot be found the answer is null, not a failure, because
  // the roll itself has been made.
  if (!roll || !roll->is_object()) return json::Value(nullptr);
  auto copied = [roll](std::string_view key) {
    const json::Value* value = member(*roll, key);
    return value ? *value : json::Value(nullptr);
  };
  json::Value answer = json::Value::object();
  answer["dice"] = copied("expression");
  answer["formula"] = copied("formula");
  answer["total"] = copied("total");
  return answer;
}

}  // namespace kestu::server
