#pragma once
// Scenes and what Foundry places on them: levels, tokens (with their light and Token Magic FX
// filters), walls, ambient lights and regions. Coordinates move into the scene's own frame
// (Foundry counts the padding around the map); distances in grid units become pixels.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundry/converter.hpp"
#include "foundry/store.hpp"
#include "json/json.hpp"

namespace kestu::foundry {

struct SceneContext {
  std::string scene_id;
  std::string scene_name;
  double grid_size = 1;
  double offset_x = 0;
  double offset_y = 0;
  double pixels_per_unit = 1;
  std::map<std::string, std::string, std::less<>> level_ids;  // Foundry level _id -> converted id
};

// One scene of `scenes` with its levels, tokens, walls, lights and regions, in that order.
// `actors` is the world's actor store; a compendium has none.
void convert_scene(Converter& converter, const FoundryCollections& scenes, const FoundryCollections* actors,
                   std::string_view key, const json::Value& scene);

void convert_tokens(Converter& converter, const FoundryCollections& scenes, const FoundryCollections* actors,
                    std::string_view key, const SceneContext& context);
void convert_walls(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                   const SceneContext& context);
void convert_lights(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                    const SceneContext& context);
void convert_regions(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                     const SceneContext& context);

// A Foundry light configuration (an ambient light's `config`, a token's `light`).
json::Value convert_light(Converter& converter, double pixels_per_unit, const json::Value& config,
                          std::string_view example);

// A token's Token Magic FX filters as effects; null when none converts.
json::Value convert_token_filters(Converter& converter, const json::Value& token, std::string_view name);

// A filter's `color` as "#rrggbb".
std::optional<std::string> colour_text(const json::Value& parameters);

// Removes every object member whose value is null, at every depth; null array elements stay.
void strip_nulls(json::Value& value);

// A number as written into converted data: null when it is not finite.
json::Value number_value(double value);

}  // namespace kestu::foundry
