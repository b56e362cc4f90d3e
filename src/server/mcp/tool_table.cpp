// The table of the AI tools. Adding a tool is one row here, with its descriptor
// (tool_catalogue.hpp) and its body (tool_bodies.hpp).

#include "server/mcp/tool_table.hpp"

#include <algorithm>
#include <type_traits>

#include "platform/try.hpp"
#include "server/mcp/session_world.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/mcp/tool_dispatch.hpp"

namespace kestu::server {

namespace {

using Describe = json::Value (*)(std::string_view name);

// The forms a body takes. Those given the world run on the world thread with it locked for the
// whole body, after the check that the session's world still runs; those that write get the
// call's batch id (and the key's name, for what they post to the chat) drawn there too.
using LockedBody = ToolOutcome (*)(LiveWorld& world, const AiSession& session, const json::Value& args);
using LockedWritingBody = ToolOutcome (*)(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                                          const json::Value& args);
using LockedPostingBody = ToolOutcome (*)(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                                          std::string_view key_name, const json::Value& args);
// The others hold the world themselves for the parts that need it.
using SessionBody = boost::asio::awaitable<ToolOutcome> (*)(AppState& state, const AiSession& session);
using ArgsBody = boost::asio::awaitable<ToolOutcome> (*)(AppState& state, const AiSession& session,
                                                         const json::Value& args);
using KeyedBody = boost::asio::awaitable<ToolOutcome> (*)(AppState& state, const AccessKey& key,
                                                          const AiSession& session, const json::Value& args);
using CallBody = boost::asio::awaitable<ToolOutcome> (*)(const ToolCall& call);

// The types are compared exactly, so a body with one differing parameter, or one declared
// noexcept, matches no form and is stopped by the static_assert in tool().
template <auto body>
constexpr bool is_locked_body = std::is_same_v<decltype(body), LockedBody> ||
                                std::is_same_v<decltype(body), LockedWritingBody> ||
                                std::is_same_v<decltype(body), LockedPostingBody>;

template <auto body>
constexpr bool is_unlocked_body =
    std::is_same_v<decltype(body), SessionBody> || std::is_same_v<decltype(body), ArgsBody> ||
    std::is_same_v<decltype(body), KeyedBody> || std::is_same_v<decltype(body), CallBody>;

// Runs inside on_session_world's callback, with the world in hand. The body's type picks the
// branch at compile time, so a body that only reads never causes a batch id to be drawn.
template <auto body>
ToolOutcome run_locked(LiveWorld& world, const ToolCall& call) {
  if constexpr (std::is_same_v<decltype(body), LockedBody>) {
    return body(world, call.session, call.args);
  } else {
    // TRY leaves with the failure before the body is entered, so nothing is written without a
    // batch id. The string lives here until the body returns, as the body is given only a view of
    // it.
    const std::string batch = TRY(ai_batch_id(call.session.key));
    if constexpr (std::is_same_v<decltype(body), LockedWritingBody>)
      return body(world, call.session, batch, call.args);
    else
      return body(world, call.session, batch, call.session.key.name, call.args);
  }
}

// Gives each body the one signature that ToolRow::run can point to, whatever parameters the body
// itself takes. `call` is a reference held across suspensions, so the caller must keep it alive
// until the coroutine has finished.
template <auto body>
boost::asio::awaitable<ToolOutcome> run_body(const ToolCall& call) {
  using Body = decltype(body);
  // The callback captures by reference, which holds because it is awaited on the spot. The final
  // else takes CallBody without naming it; tool() has already ruled out a type outside the seven
  // forms.
  if constexpr (is_locked_body<body>)
    co_return co_await on_session_world(call.state, call.session,
                                        [&](LiveWorld& world) { return run_locked<body>(world, call); });
  else if constexpr (std::is_same_v<Body, SessionBody>)
    co_return co_await body(call.state, call.session);
  else if constexpr (std::is_same_v<Body, ArgsBody>)
    co_return co_await body(call.state, call.session, call.args);
  else if constexpr (std::is_same_v<Body, KeyedBody>)
    co_return co_await body(call.state, call.session.key, call.session, call.args);
  else
    co_return co_await body(call);
}

// A row of the table; the body's form sets how it holds the world.
template <auto body>
constexpr ToolRow tool(std::string_view name, Describe describe, ToolGate gate, Snapshot snapshot) {
  // Without this check a body of an unknown form would fall through to the last branch of run_body
  // and fail there with a less telling error.
  static_assert(is_locked_body<body> || is_unlocked_body<body>, "a tool body has one of the forms above");
  // The hold is worked out from the body's type rather than given by the row, so the two cannot
  // disagree: tool_roll takes the world and gets whole_body, read_by_id takes the call and gets
  // by_the_body.
  return ToolRow{name, describe, gate, snapshot, is_locked_body<body> ? WorldHold::whole_body : WorldHold::by_the_body,
                 &run_body<body>};
}

// The tools whose arguments the table reads for their bodies, and whose answers it words.
boost::asio::awaitable<ToolOutcome> read_by_id(const ToolCall& call) {
  // A missing id ends the call here, before the world is asked for. The string is then moved into
  // the body, which keeps its own copy while it waits.
  std::string id = CO_TRY(required_str_arg(call.args, "id"));
  co_return co_await tool_read(call.state, call.session, std::move(id));
}

boost::asio::awaitable<ToolOutcome> update_document_by_patch(const ToolCall& call) {
  DocumentUpdate update = CO_TRY(prepare_document_update(call.args));
  // Copied out first, because the update is moved into the body on the next line and the answer
  // still has to name the document.
  std::string id = update.id;
  auto done = co_await tool_update_document(call.state, call.session.key, call.session, std::move(update));
  // Only a failure matters here: it is passed on as it stands, while the value of a success is
  // dropped in favour of the short answer below.
  CO_TRY(std::move(done));
  co_return json::Value{{"updated", id}};
}

boost::asio::awaitable<ToolOutcome> delete_document_by_id(const ToolCall& call) {
  // Passed on without a move, so the id is still whole for the answer.
  const std::string id = CO_TRY(required_str_arg(call.args, "id"));
  auto done = co_await tool_delete_document(call.state, call.session.key, call.session, id);
  CO_TRY(std::move(done));
  co_return json::Value{{"deleted", id}};
}

constexpr ToolGate anyone = anyone_in_the_world;
constexpr Snapshot no_snapshot = Snapshot::none;
constexpr Snapshot snapshot_first = Snapshot::before_call;

// The order of the rows is the order agents are shown. tool_table_test.cpp repeats names, gates,
// snapshots and holds row by row and compares the catalogue with a recorded file, so a new or
// moved row has to be entered in both. Being constexpr, the table can be checked for double names
// while compiling.
constexpr ToolRow tool_table[] = {
    // The world tools.
    tool<tool_world_info>("world_info", world_info_descriptor, anyone, no_snapshot),
    tool<tool_search>("search", search_descriptor, anyone, no_snapshot),
    tool<read_by_id>("read", read_descriptor, anyone, no_snapshot),
    tool<tool_create_entry>("create_entry", create_entry_descriptor, anyone, snapshot_first),
    tool<tool_update_entry>("update_entry", update_entry_descriptor, anyone, snapshot_first),
    tool<tool_create_document>("create_document", create_document_descriptor, anyone, snapshot_first),
    tool<update_document_by_patch>("update_document", update_document_descriptor, anyone, snapshot_first),
    tool<delete_document_by_id>("delete_document", delete_document_descriptor, anyone, snapshot_first),
    tool<tool_upload_asset>("upload_asset", upload_asset_descriptor, upload_gate, no_snapshot),
    tool<tool_set_image>("set_image", set_image_descriptor, anyone, snapshot_first),
    // The table tools.
    tool<tool_scene_state>("scene_state", scene_state_descriptor, anyone, no_snapshot),
    tool<tool_chat>("chat", chat_descriptor, anyone, snapshot_first),
    tool<tool_roll>("roll", roll_descriptor, anyone, snapshot_first),
    tool<tool_place_token>("place_token", place_token_descriptor, anyone, snapshot_first),
    tool<tool_update_token>("update_token", update_token_descriptor, anyone, snapshot_first),
    tool<tool_combat>("combat", combat_descriptor, anyone, snapshot_first),
    tool<tool_change_hp>("change_hp", change_hp_descriptor, anyone, snapshot_first),
    // The generation tools.
    tool<tool_generate_image>("generate_image", generate_image_descriptor, generation_gate, no_snapshot),
    tool<tool_generate_model>("generate_model", generate_model_descriptor, generation_gate, no_snapshot),
    tool<tool_generation_status>("generation_status", generation_status_descriptor, generation_gate, no_snapshot),
};

// Compares each pair once, as j starts after i: 20 rows make 190 comparisons, all done at compile
// time.
constexpr bool names_are_unique(std::span<const ToolRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j)
      if (rows[i].name == rows[j].name) return false;
  return true;
}
static_assert(names_are_unique(tool_table), "two tools of one name: tools/call would only ever reach the first");

}  // namespace

// The refusal text is looked at only when the gate is closed to the user, and is copied, so the
// result does not depend on the gate's lifetime.
std::optional<std::string> gate_refusal(const ToolGate& gate, const SessionUser& user) {
  if (gate.gm_level_only && !is_gm_level(user)) return std::string(gate.refusal);
  return std::nullopt;
}

// The span covers a constant with static storage, so it and the rows' addresses stay valid for the
// whole run.
std::span<const ToolRow> mcp_tools() { return tool_table; }

// An exact comparison, with no folding of case or trimming, over the table from its start. The
// pointer leads into the table itself and is not the caller's to free; it is null for an unknown
// name, which callers have to check before use.
const ToolRow* tool_row_named(std::string_view name) {
  auto found = std::ranges::find(tool_table, name, &ToolRow::name);
  return found == std::end(tool_table) ? nullptr : &*found;
}

}  // namespace kestu::server
