// The catalogue entries of the play tools of the table (their order is the tool table's). The
// texts are what an agent learns the tools from; each argument a body reads is declared here.

#include "server/mcp/tool_catalogue.hpp"

#include <string>

namespace kestu::server {

namespace {

// Shared by place_token and update_token, so both describe placement in the same words.
constexpr std::string_view placement_sentence =
    "Where: col and row (the top-left grid cell, from 0), or x and y (scene units, the token's centre).";
// Used by place_token and combat. scene_state has a shorter text, as its own description already
// tells what happens without a scene.
constexpr std::string_view scene_default_text = "The scene's id (default: the only one you can see).";

// An array schema whose items are declared as strings, so a client knows the element type and not
// just that a list is wanted.
json::Value string_list_param(std::string_view description) {
  json::Value param = typed_param("array", description);
  param["items"] = typed_param("string");
  return param;
}

// The roll and combat tools take their modes from this one list, so the two cannot drift apart.
// The description stays a parameter because each tool explains the mode in its own words.
json::Value roll_mode_param(std::string_view description) {
  return choice_param({"public", "gm", "blind", "self"}, description);
}

}  // namespace

// The name comes in from the tool's table row and is not repeated here. The empty list means that
// no argument is required, and the reads effect is what marks the tool as read-only in its
// annotations; the other tools of the table are declared as writes.
json::Value scene_state_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Scene state",
      "A scene as you see it: its grid (cell size, game distance per cell), levels, the tokens on it (where, size, "
      "facing, actor, disposition, hidden) and its combat (round, whose turn, the order with initiatives). Without a "
      "scene, the only one you can see; otherwise list them with world_info.",
      json::Value{{"scene", string_param("The scene's id.")}}, {}, ToolEffect::reads);
}

// Just the text is required. The default style is stated in the description and not as a schema
// default, so a client learns it by reading.
json::Value chat_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Chat",
      "Post to the table's chat as you, or in character as a token or actor you control. Marked as sent through this "
      "key.",
      json::Value{
          {"text", string_param("The message (plain text).")},
          {"style", choice_param({"say", "ooc", "emote"},
                                 "say (in character when a speaker is given; the default), ooc (out of character), "
                                 "emote (an action; the speaker's name is put first, so write \"draws her sword\").")},
          {"speaker", string_param("A token or actor id to speak as.")},
          {"whisper", string_list_param("Only these players see it (names or user ids); GMs always see whispers.")},
      },
      {"text"}, ToolEffect::writes);
}

// The formula alone is required. The description asks the agent to work out modifiers itself,
// because the tool has no argument for an actor's skill or bonus.
json::Value roll_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Roll dice",
      "Roll dice on the server and post the result to chat, e.g. 1d20+5 labelled \"Stealth check\". Work out the "
      "modifiers from the actor's data (read it). Returns the total.",
      json::Value{
          {"formula", string_param("Dice formula: 1d20+5, 2d6+3, 4d6kh3, 1d20+2d4-1…")},
          {"label", string_param("What it's for, shown on the card.")},
          {"speaker", string_param("A token or actor id rolling it.")},
          {"mode", roll_mode_param("public (default), gm (you and the GMs), blind (GMs only, not even you), self (only "
                                   "you).")},
      },
      {"formula"}, ToolEffect::writes);
}

// A complete position is needed as well, but it may be either of two pairs, which a plain list of
// required names cannot say. The schema therefore asks for the actor alone, and tool_place_token
// refuses a call without a full pair. The four coordinates carry no description, since the shared
// sentence explains them together.
json::Value place_token_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Place token",
      std::string("Put a token of an actor on a scene (its prototype token: art, size, model, disposition). ") +
          std::string(placement_sentence) + " Returns its id.",
      json::Value{
          {"actor", string_param("The actor's id.")},
          {"scene", string_param(scene_default_text)},
          {"col", typed_param("number")},
          {"row", typed_param("number")},
          {"x", typed_param("number")},
          {"y", typed_param("number")},
          {"name", string_param("A name for this token (default: the prototype's).")},
          {"hidden", typed_param("boolean", "Hidden from players (GM).")},
      },
      {"actor"}, ToolEffect::writes);
}

// Here a position is optional, as turning or hiding a token is a change too; a call that changes
// nothing is refused by tool_update_token. Steps win over col, row, x and y when both are given.
// Any rotation is accepted and brought into one turn, so an agent may send -90 and get 270 back.
json::Value update_token_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Move or change token",
      std::string("Move, turn, hide or show a token. ") + std::string(placement_sentence) +
          " Or move by steps: dcol and drow. Players' tokens can't pass walls. Facing: rotation in degrees, 0 facing "
          "down the map, turning clockwise (90 faces left, 180 up, 270 right).",
      json::Value{
          {"id", string_param("The token's id.")},
          {"col", typed_param("number")},
          {"row", typed_param("number")},
          {"x", typed_param("number")},
          {"y", typed_param("number")},
          {"dcol", typed_param("number")},
          {"drow", typed_param("number")},
          {"rotation", typed_param("number")},
          {"elevation", typed_param("number", "In the game's units (feet…).")},
          {"hidden", typed_param("boolean")},
      },
      {"id"}, ToolEffect::writes);
}

// One tool covers the whole combat, so action is the only argument the schema can require; which
// others matter depends on it. It gets no description of its own because the tool's text goes
// through the actions one by one. Formulas is declared as a plain object, since its keys are token
// ids and cannot be listed.
json::Value combat_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Combat",
      "Run a scene's combat. start (GM: makes it, adding tokens if given), add / remove tokens, initiative (rolls for "
      "the given tokens, or all not yet rolled: give formula, or formulas per token id, e.g. 1d20+2 with the Dexterity "
      "modifier; default 1d20), next / previous turn (players: only to end their own turn), defeated (tokens; value "
      "false to undo), end (GM).",
      json::Value{
          {"action", choice_param({"start", "add", "remove", "initiative", "next", "previous", "defeated", "end"},
                                  std::nullopt)},
          {"scene", string_param(scene_default_text)},
          {"tokens", string_list_param("Token ids.")},
          {"formula", string_param("Initiative formula for all of them.")},
          {"formulas", typed_param("object", "Initiative formula by token id.")},
          {"mode", roll_mode_param("How initiative rolls show (default public).")},
          {"value", typed_param("boolean", "For defeated: true (default) or false.")},
      },
      {"action"}, ToolEffect::writes);
}

// Amount and set are two ways to give the change, so neither is marked as required, and the schema
// by itself also lets through a call with both or with none. The sign carries the meaning of
// amount: -5 is damage, 5 is healing.
json::Value change_hp_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Change hit points",
      "Damage or heal a token or actor: amount below 0 is damage (temporary hit points first), above 0 healing (up to "
      "the maximum); or set the value. An unlinked token keeps its own hit points. Reads system.attributes.hp (value, "
      "max, temp).",
      json::Value{
          {"target", string_param("A token or actor id.")},
          {"amount", typed_param("number")},
          {"set", typed_param("number", "Set hit points to this instead.")},
      },
      {"target"}, ToolEffect::writes);
}

}  // namespace kestu::server
