/*
 * Builds the JSON that tells an agent which tools it can call, what arguments they take and what
 * they may do. mcp_tool_list walks the rows of the tool table and has each row's describe function
 * build its descriptor; the functions here make the arguments with typed_param and the helpers on
 * top of it, and tool_descriptor puts everything in one common shape. Nothing here runs a tool or
 * looks at the caller or the world, so the texts and bounds have to be kept in step by hand with
 * the code that acts on them.
 */
#include "server/mcp/tool_catalogue.hpp"

#include <fmt/format.h>

#include "server/mcp/tool_table.hpp"

namespace kestu::server {

namespace {

// Goes into the description of search's `kind`, not into an "enum", so the schema itself does not
// hold an agent to these words. A new searchable kind has to be added here for agents to learn of
// it.
constexpr std::string_view search_kinds = "entry, actor, item, roll_table, scene, journal, macro, playlist, setting, folder";
constexpr std::string_view id_text = "The document's id.";
// Teaches the agent the JSON that prepare_document_update hands to read_ownership, so the keys and
// level words here must stay the ones read_ownership takes.
constexpr std::string_view ownership_text =
    "Who may see or change it (its owners only): {\"default\": level for everyone, \"users\": {user id: level}}, "
    "levels none, limited, observer, owner. E.g. {\"default\": \"observer\"} shows it to all players.";
constexpr std::string_view image_prompt_text =
    "What to draw: subject, framing, style (\"portrait of a grizzled dwarf smith, head and shoulders\").";
constexpr std::string_view model_prompt_text = "What to make (\"a stone gargoyle crouching, game miniature\").";

// A whole number with both ends allowed, as JSON Schema reads minimum and maximum:
// integer_param(1, 500) gives {"type": "integer", "minimum": 1, "maximum": 500}. It sets no
// description; a caller that wants one adds it afterwards, as search does for `limit`.
json::Value integer_param(std::int64_t minimum, std::int64_t maximum) {
  json::Value param = typed_param("integer");
  param["minimum"] = minimum;
  param["maximum"] = maximum;
  return param;
}

// The upper bound repeats max_generation_wait_seconds (tool_dispatch.hpp), so change both
// together. The schema only advises: generation_wait_seconds lowers a larger number to the cap
// instead of refusing it. 0 is allowed and means one look at the job with no waiting.
json::Value wait_seconds_param() { return integer_param(0, 240); }

}  // namespace

// Takes no arguments. The properties are an explicit empty object because a default json::Value is
// null, which is not a valid "properties" in a schema.
json::Value world_info_descriptor(std::string_view name) {
  return tool_descriptor(name, "World info",
                         "The running world: its title and game system, who you act as and your role, how many "
                         "of each kind of document you can see, the wiki's entry types with their fields, and "
                         "the scenes.",
                         json::Value::object(), {}, ToolEffect::reads);
}

json::Value search_descriptor(std::string_view name) {
  // Built ahead of the list because it needs both bounds and a description, and integer_param
  // takes only the bounds.
  json::Value limit = integer_param(1, 500);
  // The number in brackets tells the agent the default in words; no "default" key is sent, so a
  // changed default has to be changed in this text too.
  limit["description"] = "At most this many (50).";
  return tool_descriptor(
      name, "Search",
      "Find documents you can see by name (case-insensitive, any part), optionally also in entry text. Filter by kind, "
      "type or parent. Empty query lists.",
      json::Value{
          {"query", string_param("Text to look for in names (and in entry text with in_text).")},
          {"kind", string_param(fmt::format("One of: {}.", search_kinds))},
          {"type", string_param("The document's type: an entry type (person, location…) or a system type (npc, "
                                "character, weapon…).")},
          {"parent", string_param("Only documents directly under this id (an entry's sub-entries, an actor's items, a "
                                  "scene's tokens).")},
          {"in_text", typed_param("boolean", "Also match entry text (slower).")},
          {"limit", std::move(limit)},
      },
      {}, ToolEffect::reads);
}

json::Value read_descriptor(std::string_view name) {
  return tool_descriptor(name, "Read",
                         "One document by id, as you can see it: its data (an entry's text as HTML, secrets "
                         "only if you own it) and what's directly under it.",
                         json::Value{{"id", string_param(id_text)}}, {"id"}, ToolEffect::reads);
}

// Only the name is required; the description of `type` states what an entry becomes without one.
// The markdown rules for secrets and links stand in the tool's description because an agent has no
// other place in this descriptor to learn them.
json::Value create_entry_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Create wiki entry",
      "A new wiki entry. Text is markdown: ':::secret' … ':::' blocks are GM-only secrets, [[Name]] links another entry. "
      "Returns its id.",
      json::Value{
          {"name", string_param("Its title.")},
          {"type", string_param("Entry type id (world_info lists them). Default note.")},
          {"parent", string_param("Put it under this entry (a sub-page).")},
          {"text", string_param("Markdown.")},
          {"fields", typed_param("object", "Field values by key (world_info lists each type's fields). Link fields "
                                           "take entry ids.")},
          {"img", string_param("An asset reference (asset:…) for its picture.")},
      },
      {"name"}, ToolEffect::writes);
}

// Only the id is required, so an agent can send just the parts it wants changed. `text` and
// `append` are separate arguments because one replaces what is there and the other adds to it.
json::Value update_entry_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Update wiki entry",
      "Change an entry: rename, retype, replace or add to its text (markdown), set fields (null clears one). Replacing "
      "text is refused while someone has it open in the editor.",
      json::Value{
          {"id", string_param("The entry's id.")},
          {"name", string_param("New title.")},
          {"type", string_param("New entry type.")},
          {"text", string_param("New text, replacing the old (markdown).")},
          {"append", string_param("Markdown added at the end of the text.")},
          {"fields", typed_param("object", "Field values to set; null removes one.")},
      },
      {"id"}, ToolEffect::writes);
}

// `name` is an argument of its own and required, which is why the text of `data` says that the
// name is added: the agent need not repeat it there.
json::Value create_document_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Create document",
      "A new actor, item, roll table, folder, macro or playlist, its data in the game system's shape (read one like it "
      "first). An item with an actor as parent belongs to that actor. Returns its id.",
      json::Value{
          {"kind", string_param("actor, item, roll_table, folder, macro or playlist.")},
          {"type", string_param("Its system type (npc, character, weapon, spell…).")},
          {"name", string_param("Its name.")},
          {"parent", string_param("An actor id, for an item it carries.")},
          {"data", typed_param("object", "The rest of its data (the name is added).")},
      },
      {"kind", "name"}, ToolEffect::writes);
}

// The schema requires only the id, since either a patch or an ownership will do. It does not
// express that one of them must be there; prepare_document_update refuses a call with neither, or
// with an empty patch and no ownership.
json::Value update_document_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Update document",
      "Change any document you may change with a JSON merge patch on its data (objects merge, null removes a key, "
      "arrays are replaced), and/or who can see it.",
      json::Value{
          {"id", string_param(id_text)},
          {"patch", typed_param("object", "The merge patch.")},
          {"ownership", typed_param("object", ownership_text)},
      },
      {"id"}, ToolEffect::writes);
}

// Marked `deletes`, which sets destructiveHint, the annotation a client can use to ask the user
// before the call. The tools that change documents are marked `writes` and do not set it.
json::Value delete_document_descriptor(std::string_view name) {
  return tool_descriptor(name, "Delete document",
                         "Delete a document you may change (with what's under it). The user can undo it.",
                         json::Value{{"id", string_param(id_text)}}, {"id"}, ToolEffect::deletes);
}

// `url` and `data_base64` are two ways to give the same file, so neither can be listed as
// required; only the filename is. `fetches` sets openWorldHint, as the file may come from an
// outside address.
json::Value upload_asset_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Upload image or model",
      "GM only. Store an image (PNG, JPEG, WebP), video or 3D model (.glb) from a URL or base64 data; returns its asset "
      "reference for set_image or img fields.",
      json::Value{
          {"url", string_param("An http(s) address to fetch it from.")},
          {"data_base64", string_param("Or the file's bytes, base64.")},
          {"filename", string_param("A name for it, with its extension (e.g. ogre.glb).")},
      },
      {"filename"}, ToolEffect::fetches);
}

// All three arguments are required, as the same asset can end up in different places depending on
// `as`. That one is a choice_param, so its words reach the agent as an "enum" and not just as
// prose.
json::Value set_image_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Set image or model",
      "Attach an uploaded asset: as an entry's or actor's picture (image), an actor's token art (token: also its tokens "
      "on scenes), or a 3D model (model: an actor's new tokens, or a token).",
      json::Value{
          {"id", string_param("An entry, actor or token id.")},
          {"asset", string_param("The asset reference (asset:…).")},
          {"as", choice_param({"image", "token", "model"}, "What it becomes.")},
      },
      {"id", "asset", "as"}, ToolEffect::writes);
}

// The 90 in the text is default_generate_wait_seconds and must follow it, here and in
// generate_model_descriptor. An empty prompt fits this schema but is still refused by
// required_str_arg.
json::Value generate_image_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Generate image",
      "GM only, when Kestu has an image generator set up. Makes a picture from a prompt (the world's house style is "
      "added) and stores it as an asset: attach it with set_image. Waits up to wait_seconds (90); if it isn't done by "
      "then, check with generation_status.",
      json::Value{{"prompt", string_param(image_prompt_text)}, {"wait_seconds", wait_seconds_param()}}, {"prompt"},
      ToolEffect::writes);
}

json::Value generate_model_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Generate 3D model",
      "GM only, when Kestu has a 3D-model generator set up. Makes a .glb model from a prompt and stores it as an asset "
      "(attach it with set_image as model). Can take minutes: waits up to wait_seconds (90), then check with "
      "generation_status.",
      json::Value{{"prompt", string_param(model_prompt_text)}, {"wait_seconds", wait_seconds_param()}}, {"prompt"},
      ToolEffect::writes);
}

// `job` is the "job" value that the generate tools answer with. The 60 is
// default_status_wait_seconds, shorter than the generate tools' default. The tool counts as
// `reads` because it looks a job up and starts nothing.
json::Value generation_status_descriptor(std::string_view name) {
  return tool_descriptor(
      name, "Generation status",
      "A generation's state: running, done (with its asset reference) or failed (why). Waits up to wait_seconds (60) "
      "while it runs.",
      json::Value{{"job", string_param("The job id.")}, {"wait_seconds", wait_seconds_param()}}, {"job"}, ToolEffect::reads);
}

json::Value tool_descriptor(std::string_view name, std::string_view title, std::string_view description,
                            json::Value properties, const std::vector<std::string_view>& required, ToolEffect effect) {
  // Made an array from the start, so a tool that requires nothing lists [] and not null.
  json::Value required_names = json::Value::array();
  for (auto argument : required) required_names.push_back(argument);
  // The three hints come from the one effect, so at most one of them is true: `reads` gives true,
  // false, false, and `writes` gives false for all three. With additionalProperties false, an
  // argument a body learns to read must also be added to its properties, or the schema forbids
  // agents to send it.
  return json::Value{
      {"name", name},
      {"title", title},
      {"description", description},
      {"inputSchema",
       {{"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required_names)},
        {"additionalProperties", false}}},
      {"annotations",
       {{"readOnlyHint", effect == ToolEffect::reads},
        {"destructiveHint", effect == ToolEffect::deletes},
        {"openWorldHint", effect == ToolEffect::fetches}}},
  };
}

// Without a description the key is left out altogether, not sent as null.
json::Value typed_param(std::string_view type, std::optional<std::string_view> description) {
  json::Value param{{"type", type}};
  if (description) param["description"] = *description;
  return param;
}

json::Value string_param(std::string_view description) { return typed_param("string", description); }

// For set_image's `as` this gives {"type": "string", "description": "What it becomes.", "enum":
// ["image", "token", "model"]}. The words keep the order they are given in.
json::Value choice_param(std::initializer_list<std::string_view> words, std::optional<std::string_view> description) {
  json::Value choices = json::Value::array();
  for (auto word : words) choices.push_back(word);
  json::Value param = typed_param("string", description);
  param["enum"] = std::move(choices);
  return param;
}

json::Value mcp_tool_list() {
  json::Value list = json::Value::array();
  // The row passes its own name in, so a tool renamed in the table is listed under the new name
  // with no change to its descriptor function.
  for (const ToolRow& tool : mcp_tools()) list.push_back(tool.describe(tool.name));
  return list;
}

}  // namespace kestu::server
