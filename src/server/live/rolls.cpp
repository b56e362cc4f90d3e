/*
 * Rolls dice for a user and records the result as a chat message, optionally setting a combatant's
 * initiative or decoding a coded block of an entry. A request is checked in full before a die is
 * thrown: flags, then the decode target, then the right to use the speaker and combatant. The
 * formula is then parsed and evaluated with the world's random generator, and message and updates
 * go to the op engine as one batch. Plain rolls are applied as the user, decode rolls with a GM's
 * role, which is why the checks here must come first.
 */
#include "server/live/rolls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "dice/parser.hpp"
#include "dice/render.hpp"
#include "foundry/calendar.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/live/formula.hpp"
#include "server/richtext/codes.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

constexpr std::size_t max_flags_bytes = 16384;
constexpr std::size_t max_decode_id_bytes = 64;

// Answers both faults, flags that are no object and flags that are too large.
constexpr std::string_view flags_too_large = "roll flags must be an object of at most 16 KB";
constexpr std::string_view decode_needs_names = "a decode roll names an entry, a block and a character";
constexpr std::string_view entry_not_here = "That entry isn't here.";
constexpr std::string_view block_gone = "That coded text isn't in the entry any more.";
constexpr std::string_view no_dc_yet = "The GM hasn't set a DC for this coded text yet.";
constexpr std::string_view character_not_here = "That character isn't here.";
constexpr std::string_view decode_own_character = "You can only decode as your own character.";
constexpr std::string_view already_tried = "{} has already tried to decode this. The GM can allow another try.";
constexpr std::string_view unnamed_character = "That character";
constexpr std::string_view no_such_speaker = "no such speaker";
constexpr std::string_view speak_as_own = "you can only speak as tokens and actors you control";
constexpr std::string_view own_combatants_only = "you can only roll initiative for your own combatants";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// What a checked decode roll needs later. `entry` points into the world and is valid only until
// the batch is applied; the other members are held by value.
struct DecodeRequest {
  const Document* entry = nullptr;
  std::string block;
  std::string actor;
  std::int64_t dc = 0;
  DecodeLadder ladder;
  unsigned progress = 0;  // the roller's before the roll
};

std::optional<std::string> decode_text(const json::Value& decode, std::string_view key) {
  auto text = member_text(decode, key);
  // An empty name or one over 64 bytes is treated like a missing one; exactly 64 bytes still
  // passes.
  if (!text || text->empty() || text->size() > max_decode_id_bytes) return std::nullopt;
  return std::string(*text);
}

// The member path codes → block → `record` → `key` of an entry's data, each looked up by name.
const json::Value* code_record(const json::Value& data, std::string_view block, std::string_view record,
                               std::string_view key) {
  const json::Value* codes = member(data, "codes");
  const json::Value* found = codes ? member(*codes, block) : nullptr;
  found = found ? member(*found, record) : nullptr;
  return found ? member(*found, key) : nullptr;
}

// Has three outcomes: an error when the decode can't go ahead, an empty optional for a roll that
// decodes nothing, and a filled request otherwise.
std::expected<std::optional<DecodeRequest>, std::string> read_decode(const LiveWorld& world, const SessionUser& user,
                                                                     const json::Value* flags) {
  const json::Value* decode = flags ? member(*flags, "decode") : nullptr;
  if (!decode) return std::nullopt;
  // A decode member of the wrong type is refused instead of being rolled as an ordinary roll.
  if (!decode->is_object()) return fail(decode_needs_names);
  auto entry_id = decode_text(*decode, "entry");
  auto block = decode_text(*decode, "block");
  auto actor_id = decode_text(*decode, "actor");
  if (!entry_id || !block || !actor_id) return fail(decode_needs_names);

  const Document* entry = find_doc(world, *entry_id);
  // A missing entry, another kind of document and an entry the user can't access all get the same
  // answer, so the reply doesn't tell that a hidden entry exists.
  if (!entry || entry->kind != DocKind::entry || access_level(world.docs, user, *entry) == AccessLevel::none) {
    return fail(entry_not_here);
  }
  const json::Value* body = member(entry->data, "body");
  auto html = body ? member_text(*body, "html") : std::nullopt;
  auto coded = find_coded_block(html.value_or(std::string_view()), *block);
  if (!coded) return fail(block_gone);
  // Past this check the DC is known to be set, which the dereference at the end relies on.
  if (!coded->dc) return fail(no_dc_yet);

  const Document* actor = find_doc(world, *actor_id);
  if (!actor || actor->kind != DocKind::actor) return fail(character_not_here);
  // A GM-level user may decode as any actor and try again; everyone else must own the actor and
  // gets one recorded try per block.
  if (!is_gm_level(user)) {
    if (access_level(world.docs, user, *actor) != AccessLevel::owner) return fail(decode_own_character);
    const json::Value* tried = code_record(entry->data, *block, "tried", *actor_id);
    // A null record counts as no try.
    if (tried && !tried->is_null()) {
      auto name = member_text(actor->data, "name");
      return std::unexpected(fmt::format(fmt::runtime(already_tried), name ? *name : unnamed_character));
    }
  }
  // Progress is looked up by user, tries by actor, so a user's progress carries over when they
  // decode with another character. This must stay ahead of the return, which moves the block's
  // name away.
  unsigned progress = progress_percent(user_code_progress(entry->data, user.id), *block);
  return DecodeRequest{entry, std::move(*block), std::move(*actor_id), *coded->dc, coded->ladder, progress};
}

// Below assistant GM a roll may speak only as a token or actor the user owns, and set only
// the initiative of the user's own combatants: the roll's batch passes the op engine's dice
// rule as a GM's would, and a decode roll is applied with a GM's rights.
std::expected<void, std::string> check_roller_rights(const LiveWorld& world, const SessionUser& user,
                                                     const RollRequest& request) {
  if (is_gm_level(user)) return {};
  // A null speaker is the same as none, and the roll then speaks as nobody in particular.
  if (request.speaker && !request.speaker->is_null()) {
    const json::Value& speaker = *request.speaker;
    if (!speaker.is_object()) return fail(no_such_speaker);
    auto token_id = member_text(speaker, "token");
    auto actor_id = member_text(speaker, "actor");
    const json::Value* actor_member = member(speaker, "actor");
    // An actor member that is there but isn't text is refused even when a valid token is given:
    // {"token":"t1","actor":7} fails here instead of losing its actor silently.
    if (actor_member && !actor_member->is_null() && !actor_id) return fail(no_such_speaker);
    if (!token_id && !actor_id) return fail(no_such_speaker);
    if (token_id) {
      const Document* token = find_doc(world, *token_id);
      if (!token || token->kind != DocKind::token) return fail(no_such_speaker);
      if (access_level(world.docs, user, *token) != AccessLevel::owner) return fail(speak_as_own);
      // A token speaks for its own actor only.
      if (actor_id && member_text(token->data, "actor") != actor_id) return fail(speak_as_own);
    } else {
      // `actor_id` is set here, since a speaker with neither token nor actor was refused above.
      const Document* actor = find_doc(world, *actor_id);
      if (!actor || actor->kind != DocKind::actor) return fail(no_such_speaker);
      if (access_level(world.docs, user, *actor) != AccessLevel::owner) return fail(speak_as_own);
    }
  }
  if (request.combatant) {
    // An id of no document is left to the op engine, which refuses the batch.
    const Document* combatant = find_doc(world, *request.combatant);
    if (combatant && (combatant->kind != DocKind::combatant ||
                      access_level(world.docs, user, *combatant) != AccessLevel::owner)) {
      return fail(own_combatants_only);
    }
  }
  return {};
}

// JSON has no infinity or not-a-number, so these are stored as null.
json::Value number_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

// The ids of those who may read the roll. A public roll gives an empty list; a self roll names the
// roller; a GM roll names the GM-level members and the roller; a blind roll names the GM-level
// members only, so a player who rolls blind is not on the list.
std::vector<std::string> whisper_list(const LiveWorld& world, const SessionUser& user, RollMode mode) {
  std::vector<std::string> ids;
  if (mode == RollMode::self) {
    ids.push_back(user.id);
  } else if (mode == RollMode::gm || mode == RollMode::blind) {
    for (const SessionUser& member : world.members) {
      if (is_gm_level(member)) ids.push_back(member.id);
    }
    if (mode == RollMode::gm) ids.push_back(user.id);
  }
  // Sorting comes first because std::unique drops only neighbouring duplicates. A GM making a GM
  // roll was added twice, once as a member and once as the roller.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Searches the table used for the JSON form of the mode, so the stored name can't drift from the
// parsed one.
std::string_view mode_name(RollMode mode) {
  for (const auto& [value, name] : json::Enum<RollMode>::names) {
    if (value == mode) return name;
  }
  return "public";
}

// The total floored to a 64-bit whole number, saturating; not-a-number is 0.
std::int64_t whole_margin(double total) { return foundry::whole_signed(std::floor(total)); }

// The percentage decoded after the roll, which is never below the earlier progress. With DC 15 a
// total of 17.5 floors to 17, a margin of 2. On a ladder of 0 for 50% and 5 for 75%, the step at 5
// is passed over and 50 is taken; a user already at 60 stays at 60.
unsigned decoded_level(const DecodeRequest& decode, double total) {
  std::int64_t margin = 0;
  // The total may already be saturated, so taking the DC off can overflow. The builtin reports
  // that by returning true, and the margin is then pinned to the end it ran past: downward for a
  // positive DC, upward for a negative one.
  if (__builtin_sub_overflow(whole_margin(total), decode.dc, &margin)) {
    margin = decode.dc > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // Walks from the last step back and stops at the first one the margin reaches, so the ladder has
  // to be in rising order of margin for the best step to win.
  for (auto step = decode.ladder.rbegin(); step != decode.ladder.rend(); ++step) {
    // A roll alone brings at most 95%, yet progress already above that is kept.
    if (step->margin <= margin) return std::max(std::min(step->percent, 95u), decode.progress);
  }
  return decode.progress;
}

}  // namespace

// Carries a client's message over field by field; `via` is left empty, so it is stored as null in
// the chat message.
RollRequest roll_request(RollMsg message) {
  return RollRequest{std::move(message.formula), std::move(message.flavor), std::move(message.combatant),
                     std::nullopt, std::move(message.speaker), std::move(message.flags), message.mode};
}

std::expected<std::string, std::string> roll_dice(LiveWorld& world, const SessionUser& user,
                                                  std::optional<std::string> batch, RollRequest request) {
  // From here on null flags and absent flags are the same case.
  if (request.flags && request.flags->is_null()) request.flags.reset();
  // The size is that of the compact JSON form, so whitespace in what the client sent doesn't
  // count.
  if (request.flags && (!request.flags->is_object() || json::compact_size(*request.flags) > max_flags_bytes)) {
    return fail(flags_too_large);
  }
  // This and the rights check run before the formula is evaluated, so a refused request draws
  // nothing from the world's random generator. TRY returns the error to the caller.
  const std::optional<DecodeRequest> decode = TRY(read_decode(world, user, request.flags ? &*request.flags : nullptr));
  TRY(check_roller_rights(world, user, request));

  auto parsed = dice::parse_formula(request.formula);
  if (!parsed) return std::unexpected(dice::roll_error_text(parsed.error()));
  // Rolls carry no roll data: every reference in a roll's own formula is missing.
  static const dice::RollData no_roll_data{};
  auto term = evaluate_formula(*parsed, world.rng, no_roll_data);
  if (!term) return std::unexpected(dice::roll_error_text(term.error()));
  const double total = dice::term_total(*term);

  // The id is made here instead of being left to the engine, because the caller gets it back once
  // the batch is applied.
  auto made_id = new_random_id();
  if (!made_id) {
    // The asker hears the text alone: the fault is logged here.
    log_failure(made_id.error(), "a dice roll");
    return std::unexpected(std::move(made_id).error().message);
  }
  std::string id = std::move(*made_id);

  json::Value roll = json::Value::object();
  // Keeps the formula as it was asked for beside its evaluated forms, so the message can be shown
  // without rolling again.
  roll["formula"] = request.formula;
  roll["resolvedFormula"] = dice::render_formula(*term);
  roll["expression"] = dice::render_roll(*term);
  roll["total"] = total;
  roll["term"] = dice::write_dice_term(*term);

  json::Value whisper = json::Value::array();
  for (std::string& member_id : whisper_list(world, user, request.mode)) whisper.push_back(std::move(member_id));

  Document message;
  // Copied, not moved, as the id is returned at the end.
  message.id = id;
  message.kind = DocKind::chat_message;
  message.type = "roll";
  message.data = json::Value::object();
  message.data["author"] = user.id;
  message.data["content"] = request.flavor.value_or(std::string());
  message.data["speaker"] = request.speaker.value_or(json::Value(nullptr));
  message.data["roll"] = std::move(roll);
  message.data["mode"] = mode_name(request.mode);
  message.data["whisper"] = std::move(whisper);
  message.data["blind"] = request.mode == RollMode::blind;
  message.data["flags"] = request.flags.value_or(json::Value(nullptr));
  message.data["via"] = request.via ? json::Value(*request.via) : json::Value(nullptr);

  std::vector<Op> ops;
  // Message and updates share one batch, so when the engine refuses the initiative the message
  // isn't posted either.
  ops.push_back(CreateOp{std::move(message)});
  if (request.combatant) {
    const Document* combatant = find_doc(world, *request.combatant);
    json::Value patch = json::Value::object();
    patch["initiative"] = number_or_null(total);
    // For an id of no document the update is still sent, with version 0, and it is the engine that
    // refuses it.
    ops.push_back(UpdateOp{*request.combatant, combatant ? combatant->version : 0, std::move(patch), std::nullopt});
  }
  // A roll that decodes nothing ends here, applied with the user's own role.
  if (!decode) {
    TRY(apply_changes(world, user, std::move(batch), std::move(ops), Origin::submit, true));
    return id;
  }

  const DecodeRequest& request_to_decode = *decode;
  // The patch names only what this roll changes. User u1 reaching 50% on block b1 as actor a1 with
  // a total of 17 gives {"codes":{"b1":{"users":{"u1":50},"tried":{"a1":17}}}}.
  json::Value users = json::Value::object();
  users[user.id] = decoded_level(request_to_decode, total);
  json::Value tried = json::Value::object();
  tried[request_to_decode.actor] = number_or_null(total);
  json::Value block = json::Value::object();
  block["users"] = std::move(users);
  block["tried"] = std::move(tried);
  json::Value patch = json::Value::object();
  patch["codes"][request_to_decode.block] = std::move(block);
  // The id and version are read through the entry pointer now, before the batch changes the world.
  ops.push_back(UpdateOp{request_to_decode.entry->id, request_to_decode.entry->version, std::move(patch), std::nullopt});
  // Only an entry's owners may change what has been decoded: the try is applied with a GM's
  // rights, after the checks above.
  SessionUser as_gm{user.id, user.name, Role::gm};
  // The id and name are still the roller's; only the role is raised.
  TRY(apply_changes(world, as_gm, std::move(batch), std::move(ops), Origin::share_code, true));
  return id;
}

}  // namespace kestu::server
