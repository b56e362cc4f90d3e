#pragma once
// What the table tools share: the scene a tool acts on and its data, a combat's combatants,
// token placement on the grid, speakers and roll modes, how a tool's batch is applied, and the
// lenient reading of tool arguments. Every function here expects the running-world lock held by
// the caller. Failures are tool refusals (tool_refusal) unless said otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"
#include "server/world/client_msg.hpp"
#include "server/world/live_world.hpp"
#include "shared/scene.hpp"

namespace kestu::server {

// The scene named by the argument "scene", or the only scene the user can see. Fails with
// "no such scene", "there are no scenes you can see" or "say which scene: {}".
ApiResult<const Document*> pick_scene(const LiveWorld& world, const SessionUser& user, const json::Value& args);

// The scene's data as SceneData; data that does not read falls back whole to the defaults.
shared::SceneData read_scene_data(const Document& scene);

// The larger of the grid's size and 1 (a size that is not a number counts as 1).
float cell_size(const shared::Grid& grid);

// The combatants whose parent is the combat.
std::vector<const Document*> combatants_of(const LiveWorld& world, std::string_view combat_id);
// The same in turn order, defeated ones and groups included.
std::vector<const Document*> combatants_in_order(const LiveWorld& world, std::string_view combat_id);

// A token's centre from the arguments col/row (its top-left cell) or x/y (scene units),
// snapped to the grid; none when neither pair is given as numbers.
std::optional<shared::Point> read_token_position(const json::Value& args, float grid_size, shared::GridKind kind,
                                                 float width, float height);

// The nearest place the grid allows for a token of that size (in cells) centred near `point`.
shared::Point snap_to_grid(shared::Point point, float grid_size, shared::GridKind kind, float width, float height);

// The speaker object of a token or actor the user controls; none without a speaker id.
// Fails with "no such speaker" or "you can only speak as tokens and actors you control".
ApiResult<std::optional<json::Value>> check_speaker(const LiveWorld& world, const SessionUser& user,
                                                  std::optional<std::string_view> speaker_id);

// The argument "mode" (default public); fails with "mode must be public, gm, blind or self".
ApiResult<RollMode> parse_roll_mode(const json::Value& args);

// Applies one batch of a tool's writes as `user` and answers its sequence number. The rules'
// refusal is the tool's; a batch the world database did not take is a storage failure, answered
// with the world's sentence for it ("batch not stored: …").
ApiResult<std::uint64_t> apply_tool_batch(LiveWorld& world, const SessionUser& user, std::string batch,
                                          std::vector<Op> ops);

// {"token", "actor", "name"} of a token: how it speaks in chat.
json::Value token_speaker(const Document& token);

// Lenient arguments: a member of the wrong JSON type counts as absent.
std::optional<std::string_view> text_arg(const json::Value& args, std::string_view key);  // non-empty text only
std::optional<double> number_arg(const json::Value& args, std::string_view key);
std::optional<bool> flag_arg(const json::Value& args, std::string_view key);

// A single-precision value as a JSON number with a decimal part (null when not finite).
json::Value float_json(float value);

}  // namespace kestu::server
