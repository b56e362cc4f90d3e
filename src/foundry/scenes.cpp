/*
 * Turns one Foundry scene and what is embedded in it into Kestu documents. convert_scene works out
 * the grid, the padding offset and the level ids, keeps them in a SceneContext, emits the scene
 * and its levels, and then hands the context to the converters for tokens, walls, lights and
 * regions. The wall, light and region converters subtract the offset from coordinates and look
 * levels up by source id, so the context has to be complete before they run. Input that does not
 * fit falls back to a default or is dropped, in many cases with a note in the converter's report.
 */
#include "foundry/scenes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "foundry/ids.hpp"
#include "foundry/scene_values.hpp"

namespace kestu::foundry {
namespace {

using scene_values::boolean_or;
using scene_values::member;
using scene_values::number;
using scene_values::number_or;
using scene_values::text;

// Foundry's grid types: 3 and 5 are the even-offset hex variants.
std::string_view grid_kind(Converter& converter, const json::Value* type, std::string_view example) {
  // A missing type, or one that is not an integer, is read as square without a note.
  if (!type || !type->is_number_integer()) return "square";
  // Negative numbers skip the switch and end as square, so the unsigned reads below meet only zero
  // or more. Asking for unsigned first means a value too large for a signed 64-bit integer is not
  // read as one.
  if (type->is_number_unsigned() || type->get<std::int64_t>() >= 0) {
    switch (type->get<std::uint64_t>()) {
      case 0: return "gridless";
      case 1: return "square";
      case 2: return "hex_rows";
      case 4: return "hex_cols";
      case 3:
      case 5:
        report_note(converter.report, NoteSeverity::approximated, "even-offset hex grids are drawn as odd-offset",
                    example);
        return type->get<std::uint64_t>() == 3 ? "hex_rows" : "hex_cols";
      default: break;
    }
  }
  return "square";
}

std::string weather_preset(Converter& converter, const json::Value& scene, std::string_view example) {
  const json::Value* value = member(scene, "weather");
  // The nested place is tried only when "weather" is absent. If that member is there but is not a
  // string, no preset is chosen and no note is made.
  if (!value) value = scene_values::at(scene, {"environment", "weather"});
  auto foundry = text(value);
  if (!foundry) return "";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> presets = {{{"", ""},
                                                                                            {"fog", "fog"},
                                                                                            {"rain", "rain"},
                                                                                            {"snow", "snow"},
                                                                                            {"leaves", "leaves"},
                                                                                            {"autumnLeaves", "leaves"},
                                                                                            {"blizzard", "blizzard"},
                                                                                            {"rainStorm", "storm"}}};
  // Names must match exactly, including case: "rainStorm" gives "storm", but "rainstorm" matches
  // nothing and is reported.
  for (const auto& [from, to] : presets) {
    if (*foundry == from) return std::string(to);
  }
  // The name is part of the note's text, so each unknown weather gets a note of its own, with the
  // scenes that use it as examples.
  report_note(converter.report, NoteSeverity::lost, "weather \"" + *foundry + "\" has no Kestu preset", example);
  return "";
}

json::Value text_or_null(const json::Value* value) {
  if (value && value->is_string()) return *value;
  return nullptr;
}

// A collection that is carried along inside the scene document without being converted. `name`
// builds both the source collection and the key in the body, as in "scenes.tiles" and
// "embedded_tiles"; `label` only starts the text of the note.
struct KeptCollection {
  std::string_view name;
  std::string_view label;
};
constexpr std::array<KeptCollection, 4> kept_collections = {
    {{"tiles", "tiles"}, {"drawings", "drawings"}, {"notes", "map notes"}, {"sounds", "ambient sounds"}}};

}  // namespace

// Converts one scene in a fixed order: context, scene document, level documents, then placeables.
// `actors` is only passed on to convert_tokens.
void convert_scene(Converter& converter, const FoundryCollections& scenes, const FoundryCollections* actors,
                   std::string_view key, const json::Value& scene) {
  SceneContext context;
  // Taken like every top-level id, so a scene never replaces a folder that shares its id.
  context.scene_id = top_level_id(converter, "scenes", key);
  context.scene_name = document_name(scene);
  const std::string& example = context.scene_name;

  const json::Value* grid = member(scene, "grid");
  // A grid that is not an object counts as absent, which gives size 1, distance 1, empty units and
  // the kind "square".
  if (grid && !grid->is_object()) grid = nullptr;
  double size = grid ? number_or(member(*grid, "size"), 1) : 1;
  // The size divides below, so it is held at 1 or more. NaN needs its own test because
  // std::max(NaN, 1.0) returns NaN.
  context.grid_size = std::isnan(size) ? 1 : std::max(size, 1.0);
  auto distance_value = grid ? number(member(*grid, "distance")) : std::nullopt;
  // Zero, negative and NaN distances all fail the comparison and become 1, which keeps the
  // division for pixels_per_unit valid.
  double distance = distance_value && *distance_value > 0 ? *distance_value : 1;
  double width = number_or(member(scene, "width"), 0);
  double height = number_or(member(scene, "height"), 0);
  double padding = number_or(member(scene, "padding"), 0);
  // Padding is a share of the scene's size, rounded up to whole grid cells. With width 1000,
  // padding 0.25 and grid size 100, 250 pixels are 2.5 cells, so the offset is 300.
  context.offset_x = std::ceil(padding * width / context.grid_size) * context.grid_size;
  context.offset_y = std::ceil(padding * height / context.grid_size) * context.grid_size;
  // A grid size of 100 with a distance of 5 gives 20 pixels per unit.
  context.pixels_per_unit = context.grid_size / distance;

  auto shift_x = number(member(scene, "shiftX"));
  auto shift_y = number(member(scene, "shiftY"));
  if ((shift_x && *shift_x != 0) || (shift_y && *shift_y != 0))  // NaN counts as a shift
    report_note(converter.report, NoteSeverity::approximated, "background shift is ignored", example);
  if (const json::Value* light = scene_values::at(scene, {"environment", "globalLight", "enabled"});
      light && light->is_boolean() && light->get<bool>()) {
    report_note(converter.report, NoteSeverity::approximated, "global illumination is approximated by scene darkness",
                example);
  }

  // Levels, lowest first; only a scene with two or more has level documents.
  auto levels = embedded_children(scenes, "scenes.levels", key);
  auto bottom = [](const EmbeddedChild& level) {
    return number_or(scene_values::at(*level.second, {"elevation", "bottom"}), 0);
  };
  std::vector<std::string> level_doc_ids;
  if (levels.size() >= 2) {
    // Sorting comes before the ids are collected, so level_doc_ids[i] belongs to levels[i]; the
    // loop that emits the levels relies on that. Levels with equal bottoms keep their source
    // order.
    std::ranges::stable_sort(levels, [&](const EmbeddedChild& a, const EmbeddedChild& b) {
      return total_less(bottom(a), bottom(b));
    });
    for (const auto& level : levels) {
      level_doc_ids.push_back(map_document_id(converter, level.first));
      // The new id is made from the level's key but filed under its "_id", because placeables and
      // "initialLevel" name levels that way. Levels without an "_id" share the empty key, and the
      // last one wins.
      context.level_ids.insert_or_assign(text(member(*level.second, "_id")).value_or(""), level_doc_ids.back());
    }
  }
  auto initial_level_text = text(member(scene, "initialLevel"));
  const json::Value* initial = nullptr;
  // Picks the level that supplies the scene's own images: the named one if it exists, otherwise
  // the first. A single level is used too, although it gets no document of its own.
  if (!levels.empty()) {
    initial = levels.front().second;
    if (initial_level_text) {
      for (const auto& level : levels) {
        if (text(member(*level.second, "_id")).value_or("") == *initial_level_text) {
          initial = level.second;
          break;
        }
      }
    }
  }

  json::Value body = document_body(scene);
  for (const KeptCollection& kept : kept_collections) {
    std::string collection = "scenes." + std::string(kept.name);
    json::Value children = json::Value::array();
    for (const auto& child : embedded_children(scenes, collection, key)) {
      // One note call per child makes the count the number of kept items, while the scene's name
      // is recorded as an example just once.
      report_note(converter.report, NoteSeverity::stored,
                  std::string(kept.label) + " are kept with the scene but not shown yet", example);
      children.push_back(*child.second);
    }
    // Empty collections add no key, so a scene without tiles has no "embedded_tiles" from here.
    if (!children.empty()) body["embedded_" + std::string(kept.name)] = std::move(children);
  }

  // Stays null when the named level has no document. That includes a scene with a single level,
  // where level_ids is empty even though the level's images are used.
  json::Value initial_level = nullptr;
  if (initial_level_text) {
    if (auto found = context.level_ids.find(*initial_level_text); found != context.level_ids.end())
      initial_level = found->second;
  }
  std::string preset = weather_preset(converter, scene, example);

  json::Value data = json::Value::object();
  data["name"] = context.scene_name;
  data["width"] = number_value(width);
  data["height"] = number_value(height);
  json::Value grid_data = json::Value::object();
  grid_data["kind"] = grid_kind(converter, grid ? member(*grid, "type") : nullptr, example);
  grid_data["size"] = number_value(context.grid_size);
  grid_data["distance"] = number_value(distance);
  grid_data["units"] = grid ? text(member(*grid, "units")).value_or("") : "";
  data["grid"] = std::move(grid_data);
  data["background"] = initial ? text_or_null(scene_values::at(*initial, {"background", "src"})) : nullptr;
  data["foreground"] = initial ? text_or_null(scene_values::at(*initial, {"foreground", "src"})) : nullptr;
  data["darkness"] = number_value(number_or(scene_values::at(scene, {"environment", "darknessLevel"}), 0));
  data["token_vision"] = boolean_or(member(scene, "tokenVision"), true);
  const json::Value* fog_mode = scene_values::at(scene, {"fog", "mode"});
  // Only the integer 0 turns fog exploration off; a missing mode or one of another type leaves it
  // on.
  bool fog_off = fog_mode && fog_mode->is_number_integer() && fog_mode->get<std::int64_t>() == 0;
  data["fog_exploration"] = !fog_off;
  data["initial_level"] = std::move(initial_level);
  data["weather"] = json::Value::object({{"preset", preset}});
  data["foundry"] = std::move(body);

  Ownership ownership = convert_ownership(converter, scene);
  const json::Value* active = member(scene, "active");
  // Access is only ever raised here. A scene whose default is already observer or higher keeps it
  // and gets no note.
  if (active && active->is_boolean() && active->get<bool>() && ownership.default_level < AccessLevel::observer) {
    ownership.default_level = AccessLevel::observer;
    report_note(converter.report, NoteSeverity::approximated, "the active scene is shared with all players", example);
  }
  emit_document(converter, DocKind::scene, context.scene_id, std::nullopt, std::nullopt, std::move(data),
                std::move(ownership));

  // With fewer than two levels the id list is empty and this loop does nothing, even if `levels`
  // holds one entry.
  for (std::size_t i = 0; i < level_doc_ids.size(); ++i) {
    const json::Value& level = *levels[i].second;
    json::Value level_data = json::Value::object();
    double level_bottom = bottom(levels[i]);
    auto top = number(scene_values::at(level, {"elevation", "top"}));
    level_data["name"] = document_name(level);
    level_data["bottom"] = number_value(level_bottom);
    // A level without a numeric top ends 1000 above its bottom, so a bottom of 20 gives a top of
    // 1020.
    level_data["top"] = number_value(top ? *top : level_bottom + 1000);
    const json::Value* background = scene_values::at(level, {"background", "src"});
    const json::Value* foreground = scene_values::at(level, {"foreground", "src"});
    level_data["background"] = background ? *background : json::Value(nullptr);
    level_data["foreground"] = foreground ? *foreground : json::Value(nullptr);
    level_data["foundry"] = document_body(level);
    emit_document(converter, DocKind::level, level_doc_ids[i], std::nullopt, context.scene_id, std::move(level_data),
                  Ownership{});
  }

  // These come last because they read the finished context: the offsets, the scale, the scene id
  // and the level ids.
  convert_tokens(converter, scenes, actors, key, context);
  convert_walls(converter, scenes, key, context);
  convert_lights(converter, scenes, key, context);
  convert_regions(converter, scenes, key, context);
}

// JSON has no way to write NaN or infinity, so both become null here.
json::Value number_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// ---- Lights ----

json::Value convert_light(Converter& converter, double pixels_per_unit, const json::Value& config,
                          std::string_view example) {
  // Only a literal true raises the note; the light is converted the same way in either case.
  if (const json::Value* negative = member(config, "negative"); negative && negative->is_boolean() && negative->get<bool>())
    report_note(converter.report, NoteSeverity::approximated, "darkness sources become ordinary lights", example);
  json::Value light = json::Value::object();
  // Radii go from grid units to pixels: at 20 pixels per unit, a dim radius of 30 becomes 600. A
  // missing radius is 0.
  light["dim"] = number_value(number_or(member(config, "dim"), 0) * pixels_per_unit);
  light["bright"] = number_value(number_or(member(config, "bright"), 0) * pixels_per_unit);
  light["color"] = text_or_null(member(config, "color"));
  light["alpha"] = number_value(number_or(member(config, "alpha"), 0.5));
  light["angle"] = number_value(number_or(member(config, "angle"), 360));
  light["animation"] = text_or_null(scene_values::at(config, {"animation", "type"}));
  return light;
}

namespace {

// The converted level of the first element of `levels`, when it names one.
json::Value first_level(const json::Value& placeable, const SceneContext& context) {
  // Only the first entry is looked at. If it is not a string or names no converted level, the
  // result is null and later entries are not tried. In a scene with fewer than two levels the
  // result is therefore null as well.
  const json::Value* levels = member(placeable, "levels");
  if (!levels || !levels->is_array() || levels->empty()) return nullptr;
  auto first = text(&levels->front());
  if (!first) return nullptr;
  auto found = context.level_ids.find(*first);
  if (found == context.level_ids.end()) return nullptr;
  return found->second;
}

}  // namespace

void convert_lights(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                    const SceneContext& context) {
  for (const auto& [light_key, light] : embedded_children(scenes, "scenes.lights", key)) {
    std::string example = text(member(*light, "_id")).value_or("");
    // The note needs an explicit false; a light without the member is taken to respect walls.
    if (const json::Value* walls = member(*light, "walls"); walls && walls->is_boolean() && !walls->get<bool>())
      report_note(converter.report, NoteSeverity::approximated, "lights that ignore walls are blocked by walls", example);
    json::Value data = json::Value::object();
    // Moves the light from the padded canvas to the scene's own origin: x 450 with an offset of
    // 300 becomes 150.
    data["x"] = number_value(number_or(member(*light, "x"), 0) - context.offset_x);
    data["y"] = number_value(number_or(member(*light, "y"), 0) - context.offset_y);
    data["level"] = first_level(*light, context);
    data["hidden"] = boolean_or(member(*light, "hidden"), false);
    const json::Value* config = member(*light, "config");
    // A null config is fine because member finds nothing in a value that is not an object, so
    // convert_light falls back to its defaults.
    data["config"] = convert_light(converter, context.pixels_per_unit, config ? *config : json::Value(nullptr), example);
    data["foundry"] = document_body(*light);
    emit_document(converter, DocKind::light, map_document_id(converter, light_key), std::nullopt, context.scene_id,
                  std::move(data), Ownership{});
  }
}

// ---- Walls ----

namespace {

// Gives nothing for a missing value, a fraction or a negative number. The sign is checked before
// the unsigned read.
std::optional<std::uint64_t> whole_number(const json::Value* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// A missing or unusable value is read as 20, which has no case of its own and so gives "normal",
// just like an unknown number.
std::string_view wall_sense(const json::Value* value) {
  switch (whole_number(value).value_or(20)) {
    case 0: return "none";
    case 10: return "limited";
    case 30: return "proximity";
    case 40: return "reverse_proximity";
    default: return "normal";
  }
}

std::string_view one_of(const json::Value* value, std::string_view one, std::string_view two,
                        std::string_view otherwise) {
  // An empty optional never equals 1 or 2, so missing and invalid values end at `otherwise` too.
  auto n = whole_number(value);
  if (n == 1u) return one;
  if (n == 2u) return two;
  return otherwise;
}

}  // namespace

// Emits one wall document per usable source wall. A wall is judged by its coordinates first, so a
// rejected one takes no new document id and adds no other note.
void convert_walls(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                   const SceneContext& context) {
  for (const auto& [wall_key, wall] : embedded_children(scenes, "scenes.walls", key)) {
    std::string example = text(member(*wall, "_id")).value_or("");
    // Entries that are not numbers are left out before the count is checked. Three numbers fail,
    // while four numbers with a null among them still pass.
    std::vector<double> c;
    if (const json::Value* coords = member(*wall, "c"); coords && coords->is_array()) {
      for (const json::Value& v : *coords) {
        if (v.is_number()) c.push_back(v.get<double>());
      }
    }
    if (c.size() != 4) {
      report_note(converter.report, NoteSeverity::lost, "walls without valid coordinates", example);
      continue;
    }
    auto present = [](const json::Value* v) { return v && !v->is_null(); };
    if (present(scene_values::at(*wall, {"threshold", "light"})) || present(scene_values::at(*wall, {"threshold", "sight"})))
      report_note(converter.report, NoteSeverity::approximated, "wall proximity thresholds are not used yet", example);
    // A wall keeps all the levels it names, unlike lights and regions, which keep one. Names
    // without a converted level are skipped without a note.
    json::Value levels = json::Value::array();
    if (const json::Value* list = member(*wall, "levels"); list && list->is_array()) {
      for (const json::Value& level : *list) {
        auto name = text(&level);
        if (!name) continue;
        if (auto found = context.level_ids.find(*name); found != context.level_ids.end()) levels.push_back(found->second);
      }
    }
    json::Value data = json::Value::object();
    // The four numbers are two points, x before y. With both offsets at 300, 300, 300, 500, 300
    // becomes a segment from (0, 0) to (200, 0).
    data["shape"] = json::Value::object(
        {{"kind", "segment"},
         {"a", json::Value::array({number_value(c[0] - context.offset_x), number_value(c[1] - context.offset_y)})},
         {"b", json::Value::array({number_value(c[2] - context.offset_x), number_value(c[3] - context.offset_y)})}});
    data["senses"] = json::Value::object({{"move", wall_sense(member(*wall, "move"))},
                                          {"sight", wall_sense(member(*wall, "sight"))},
                                          {"light", wall_sense(member(*wall, "light"))},
                                          {"sound", wall_sense(member(*wall, "sound"))}});
    // For these three, 1 picks the first word, 2 the second and anything else the third: a "door"
    // of 2 is "secret" and a missing "ds" is "closed".
    data["dir"] = one_of(member(*wall, "dir"), "left", "right", "both");
    data["door"] = one_of(member(*wall, "door"), "door", "secret", "none");
    data["door_state"] = one_of(member(*wall, "ds"), "open", "locked", "closed");
    data["levels"] = std::move(levels);
    data["foundry"] = document_body(*wall);
    emit_document(converter, DocKind::wall, map_document_id(converter, wall_key), std::nullopt, context.scene_id,
                  std::move(data), Ownership{});
  }
}

// ---- Regions ----

namespace {

using Polygon = std::vector<std::pair<double, double>>;

// The offset is subtracted at double precision, and only the result is rounded to a float and
// widened again. Rounding first could give slightly different points.
json::Value polygon_value(const Polygon& points, const SceneContext& context) {
  // Region points are kept as 32-bit floats.
  auto coordinate = [](double v) { return number_value(static_cast<double>(static_cast<float>(v))); };
  json::Value out = json::Value::array();
  for (const auto& [x, y] : points)
    out.push_back(json::Value::array({coordinate(x - context.offset_x), coordinate(y - context.offset_y)}));
  return out;
}

// Approximates the outline with 32 points at even steps of the angle, turned by `theta` in
// radians. The first point is not repeated at the end. Without rotation, i = 8 is a quarter turn
// and gives (x, y + ry).
Polygon ellipse(double x, double y, double rx, double ry, double theta) {
  Polygon points;
  for (int i = 0; i < 32; ++i) {
    double a = i * 2 * std::numbers::pi / 32;
    points.emplace_back(x + std::cos(theta) * rx * std::cos(a) - std::sin(theta) * ry * std::sin(a),
                        y + std::sin(theta) * rx * std::cos(a) + std::cos(theta) * ry * std::sin(a));
  }
  return points;
}

// The polygon of one region shape; none for a short polygon or a type without one (which
// `unknown_type` then names).
std::optional<Polygon> region_polygon(const json::Value& shape, std::optional<std::string>& unknown_type) {
  double x = number_or(member(shape, "x"), 0);
  double y = number_or(member(shape, "y"), 0);
  double theta = number_or(member(shape, "rotation"), 0) * std::numbers::pi / 180;
  std::string type = text(member(shape, "type")).value_or("");
  if (type == "rectangle") {
    double w = number_or(member(shape, "width"), 0), h = number_or(member(shape, "height"), 0);
    // A rectangle turns about its centre, not about x and y, so its corners are built as distances
    // from the centre. A 4 by 2 rectangle at (0, 0) turned by 90 degrees has its centre at (2, 1),
    // and its first corner moves to (3, -1).
    double cx = x + w / 2, cy = y + h / 2;
    Polygon points;
    for (auto [dx, dy] : std::array<std::pair<double, double>, 4>{{{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}}})
      points.emplace_back(cx + dx * std::cos(theta) - dy * std::sin(theta), cy + dx * std::sin(theta) + dy * std::cos(theta));
    return points;
  }
  if (type == "circle") {
    double r = number_or(member(shape, "radius"), 0);
    return ellipse(x, y, r, r, theta);
  }
  if (type == "ellipse")
    return ellipse(x, y, number_or(member(shape, "radiusX"), 0), number_or(member(shape, "radiusY"), 0), theta);
  if (type == "polygon") {
    std::vector<double> numbers;
    if (const json::Value* list = member(shape, "points"); list && list->is_array()) {
      for (const json::Value& v : *list) {
        if (v.is_number()) numbers.push_back(v.get<double>());
      }
    }
    // Six numbers are three points, the fewest that enclose an area. `unknown_type` stays empty
    // here, so the caller adds no note about the type.
    if (numbers.size() < 6) return std::nullopt;
    Polygon points;
    // The bound leaves out an unpaired last number: seven numbers give three points.
    for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) points.emplace_back(numbers[i], numbers[i + 1]);
    return points;
  }
  // Set even when the type is missing; the caller checks whether the optional holds a value, so an
  // empty name is still reported.
  unknown_type = type;
  return std::nullopt;
}

}  // namespace

// Emits one region document per source region that has at least one usable shape, with its
// behaviours gathered into the body.
void convert_regions(Converter& converter, const FoundryCollections& scenes, std::string_view key,
                     const SceneContext& context) {
  for (const auto& [region_key, region] : embedded_children(scenes, "scenes.regions", key)) {
    std::vector<const json::Value*> behaviours;
    const json::Value* own = member(*region, "behaviors");
    // Behaviours may sit in the region itself or in a collection of their own. The region's list
    // is used only if all its entries are objects. An empty list passes that test as well, so the
    // separate collection is then not read. The pointers refer to the source data, which stays
    // unchanged here.
    if (own && own->is_array() && std::ranges::all_of(*own, [](const json::Value& b) { return b.is_object(); })) {
      for (const json::Value& b : *own) behaviours.push_back(&b);
    } else {
      for (const auto& child : embedded_children(scenes, "scenes.regions.behaviors", region_key))
        behaviours.push_back(child.second);
    }
    std::string name = document_name(*region);

    json::Value shapes = json::Value::array();
    if (const json::Value* list = member(*region, "shapes"); list && list->is_array()) {
      for (const json::Value& shape : *list) {
        // A hole is left out instead of being cut from the other shapes. A region made only of
        // holes therefore ends without shapes and is dropped below.
        if (const json::Value* hole = member(shape, "hole"); hole && hole->is_boolean() && hole->get<bool>()) {
          report_note(converter.report, NoteSeverity::approximated, "holes in regions are filled in", name);
          continue;
        }
        std::optional<std::string> unknown_type;
        if (auto polygon = region_polygon(shape, unknown_type)) shapes.push_back(polygon_value(*polygon, context));
        else if (unknown_type)
          report_note(converter.report, NoteSeverity::lost, "region shapes of type \"" + *unknown_type + "\"", name);
      }
    }
    // Checked before the behaviours are examined, so a dropped region adds no note about them.
    if (shapes.empty()) {
      report_note(converter.report, NoteSeverity::lost, "regions without a shape", name);
      continue;
    }
    bool indoors = false;
    bool other_behaviour = false;
    json::Value kept = json::Value::array();
    for (const json::Value* behaviour : behaviours) {
      // A behaviour without a type compares unequal and counts as another behaviour.
      bool weather = text(member(*behaviour, "type")) == "suppressWeather";
      const json::Value* disabled = member(*behaviour, "disabled");
      bool off = disabled && disabled->is_boolean() && disabled->get<bool>();
      // A disabled weather behaviour does not make the region indoors, and it does not count as
      // another behaviour either. Other kinds count even when disabled.
      if (weather && !off) indoors = true;
      if (!weather) other_behaviour = true;
      kept.push_back(document_body(*behaviour));
    }
    if (other_behaviour)
      report_note(converter.report, NoteSeverity::stored,
                  "region behaviours other than suppressing weather are kept but not used yet", name);
    json::Value body = document_body(*region);
    // Replaces whatever the body held under this name with the behaviours gathered above, wherever
    // they came from.
    body["behaviors"] = std::move(kept);
    json::Value data = json::Value::object();
    data["name"] = name;
    data["shapes"] = std::move(shapes);
    data["level"] = first_level(*region, context);
    data["indoors"] = indoors;
    data["foundry"] = std::move(body);
    emit_document(converter, DocKind::region, map_document_id(converter, region_key), std::nullopt, context.scene_id,
                  std::move(data), Ownership{});
  }
}

}  // namespace kestu::foundry
