// Tokens placed on a scene and their Token Magic FX filters.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "foundry/ids.hpp"
#include "foundry/scene_values.hpp"
#include "foundry/scenes.hpp"

namespace kestu::foundry {
namespace {

using scene_values::boolean_or;
using scene_values::member;
using scene_values::number;
using scene_values::number_or;
using scene_values::text;

// Six hex digits from the highest of the 24 bits down, higher bits dropped: 255 gives "#0000ff"
// and 0x1ff8800 gives "#ff8800".
std::string low_24_bits(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xf];
  return out;
}

// The value of one hex digit in either case, or -1 for another character, which callers must test
// before using it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Filter types without an effect of their own that all become the same "shimmer". Types are
// compared exactly, so a name missing here and in the branches of convert_token_filters is
// reported as lost.
constexpr std::array<std::string_view, 11> shimmer_filters = {"wave",  "blur",    "twist",      "flood",
                                                              "liquid", "images",  "ripples",    "distortion",
                                                              "zoomblur", "shockwave", "transform"};

// min(max(value, 1) / divisor, 1); a NaN or missing value counts as 1.
double strength(const json::Value& parameters, std::string_view name, double divisor) {
  double value = number_or(member(parameters, name), 1);
  // Needed because NaN fails every comparison and would pass through the max and min below. With
  // divisor 6, a value of 3 gives 0.5, 0 is raised to 1 and gives 1/6, and 12 is capped at 1.
  if (std::isnan(value)) value = 1;
  return std::min(std::max(value, 1.0) / divisor, 1.0);
}

}  // namespace

// The "color" member as "#rrggbb" text, from a number, a '#' text or a "0x" text; nullopt when it
// is missing or has another form, which leaves the effect without a colour.
std::optional<std::string> colour_text(const json::Value& parameters) {
  const json::Value* color = member(parameters, "color");
  if (!color) return std::nullopt;
  // Tested before the signed case so that values above the signed 64-bit range are not read as
  // negative.
  if (color->is_number_unsigned()) return low_24_bits(color->get<std::uint64_t>());
  if (color->is_number_integer()) {
    std::int64_t n = color->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return low_24_bits(static_cast<std::uint64_t>(n));
  }
  if (!color->is_string()) return std::nullopt;
  const std::string& value = color->get_ref<const std::string&>();
  if (value.size() == 7 && value[0] == '#') return value;
  if (!value.starts_with("0x")) return std::nullopt;
  std::size_t i = 2;
  // One plus sign is accepted after the prefix, so "0x+ff" reads as "#0000ff"; "0x" or "0x+" with
  // no digit after it is refused.
  if (i < value.size() && value[i] == '+') ++i;
  if (i >= value.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < value.size(); ++i) {
    int digit = hex_digit(value[i]);
    if (digit < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so n is below 2^32 before the next multiplication and cannot
    // overflow however long the text is. Values between 24 and 32 bits pass and lose their high
    // bits: "0x1ffffff" gives "#ffffff".
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return low_24_bits(n);
}

// Removes object members that are null, at any depth. Null elements of an array stay, so positions
// do not shift, and an object emptied on the way stays too: {"a":{"b":null}} becomes {"a":{}}.
void strip_nulls(json::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_null()) {
        // erase returns the iterator after the removed member, so only the other branch advances.
        it = value.erase(it);
      } else {
        strip_nulls(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (json::Value& element : value) strip_nulls(element);
  }
}

// Turns a token's filters into a list of effects in the same order. Returns null both when there
// is no filter list and when no filter could be converted; `name` serves only the import notes.
json::Value convert_token_filters(Converter& converter, const json::Value& token, std::string_view name) {
  const json::Value* filters = scene_values::at(token, {"flags", "tokenmagic", "filters"});
  if (!filters || !filters->is_array()) return nullptr;
  json::Value effects = json::Value::array();
  for (const json::Value& filter : *filters) {
    // Parameters are looked for in the wrapped form first, then directly under "tmParams", and
    // finally the filter itself is taken as its own parameters.
    const json::Value* parameters = scene_values::at(filter, {"tmFilters", "tmParams"});
    if (!parameters) parameters = member(filter, "tmParams");
    if (!parameters) parameters = &filter;
    std::string type = text(member(*parameters, "filterType")).value_or("");
    const json::Value* animated = member(*parameters, "animated");
    // Only a non-empty "animated" object counts as animated, and only glow and outline pass the
    // pulse on.
    int pulse = animated && animated->is_object() && !animated->empty() ? 1 : 0;
    json::Value colour = nullptr;
    if (auto c = colour_text(*parameters)) colour = *c;

    json::Value effect = json::Value::object();
    if (type == "glow" || type == "xglow") {
      effect = {{"kind", "glow"}, {"color", colour}, {"strength", number_value(strength(*parameters, "outerStrength", 6))},
                {"pulse", pulse}};
    } else if (type == "outline") {
      effect = {{"kind", "outline"}, {"color", colour}, {"strength", number_value(strength(*parameters, "thickness", 5))},
                {"pulse", pulse}};
    } else if (type == "fire" || type == "flame") {
      effect = {{"kind", "fire"}, {"color", colour}, {"strength", 0.8}};
    } else if (type == "electric") {
      effect = {{"kind", "electric"}, {"color", colour}, {"strength", 0.8}};
    } else if (type == "ice" || type == "frost") {
      effect = {{"kind", "frost"}, {"strength", 0.8}};
    } else if (type == "adjustment" || type == "colorize") {
      auto saturate = number(member(*parameters, "saturate"));
      // Strong desaturation wins over a colour: saturate 0.1 gives greyscale of strength 0.9. From
      // 0.4 up, or with no number, the filter becomes a tint if it has a colour.
      if (saturate && *saturate < 0.4) {
        effect = {{"kind", "greyscale"}, {"strength", number_value(1 - *saturate)}};
      } else if (!colour.is_null()) {
        effect = {{"kind", "tint"}, {"color", colour}, {"strength", 0.5}};
      } else {
        report_note(converter.report, NoteSeverity::approximated,
                    "Token Magic FX colour adjustments other than greyscale and tint are left out", name);
        // Skips the push below, so a filter that was only reported leaves no empty effect in the
        // list.
        continue;
      }
    } else if (std::ranges::find(shimmer_filters, type) != shimmer_filters.end()) {
      effect = {{"kind", "shimmer"}, {"strength", 0.6}};
    } else {
      report_note(converter.report, NoteSeverity::lost, "Token Magic FX \"" + type + "\" filters", name);
      continue;
    }
    effects.push_back(std::move(effect));
  }
  // Colour was written as null where the filter had none; this drops those members from the
  // finished effects.
  strip_nulls(effects);
  if (effects.empty()) return nullptr;
  return effects;
}

// Emits one token document for each direct child of the scene `key`, in sort order. `actors` may
// be null; tokens that name an actor then lose the link and are reported.
void convert_tokens(Converter& converter, const FoundryCollections& scenes, const FoundryCollections* actors,
                    std::string_view key, const SceneContext& context) {
  const FoundryCollection* actor_documents = nullptr;
  if (actors) {
    if (auto found = actors->find("actors"); found != actors->end()) actor_documents = &found->second;
  }
  for (const auto& [token_key, token] : embedded_children(scenes, "scenes.tokens", key)) {
    std::string name = document_name(*token);
    // Size in grid squares, not pixels; it is multiplied by the grid size only to find the centre
    // below.
    double tw = number_or(member(*token, "width"), 1);
    double th = number_or(member(*token, "height"), 1);

    json::Value actor = nullptr;
    const json::Value* actor_document = nullptr;
    // A missing or empty actorId means the token never had an actor, so it gives no note; only an
    // id that finds no document does.
    if (auto actor_id = text(member(*token, "actorId")); actor_id && !actor_id->empty()) {
      if (actor_documents) {
        if (auto found = actor_documents->find(*actor_id); found != actor_documents->end()) actor_document = &found->second;
      }
      if (actor_document) actor = *actor_id;
      else
        report_note(converter.report, NoteSeverity::approximated, "tokens whose actor no longer exists lose the link",
                    name);
    }

    json::Value delta = nullptr;
    if (const json::Value* foundry_delta = member(*token, "delta"); foundry_delta && foundry_delta->is_object()) {
      // Works on a copy: the source token is const and is also handed on whole as the "foundry"
      // member.
      json::Value copy = *foundry_delta;
      for (std::string_view dropped : {"_id", "items", "effects", "ownership", "_stats"}) {
        auto it = copy.find(dropped);
        if (it == copy.end()) continue;
        // Dropped members are reported only when they held something: an empty items or effects
        // list is no loss.
        if ((dropped == "items" || dropped == "effects") && it->is_array() && !it->empty())
          report_note(converter.report, NoteSeverity::approximated,
                      "an unlinked token's own items and effects are not imported", name);
        copy.erase(it);
      }
      strip_nulls(copy);
      // A delta that held only dropped members or nulls is empty by now and stays null, as if the
      // token had none.
      if (!copy.empty()) delta = std::move(copy);
    }

    json::Value level = nullptr;
    if (auto level_text = text(member(*token, "level"))) {
      // A level the context does not know leaves the member null, without a note.
      if (auto found = context.level_ids.find(*level_text); found != context.level_ids.end()) level = found->second;
    }
    const json::Value* sight = member(*token, "sight");
    // A sight that is not an object is treated as missing: vision off, range 0, angle 360.
    if (sight && !sight->is_object()) sight = nullptr;
    json::Value vision = json::Value::object();
    vision["enabled"] = sight ? boolean_or(member(*sight, "enabled"), false) : false;
    // Sight range is given in scene units and stored in pixels: a range of 30 at 20 pixels per
    // unit becomes 600.
    vision["range"] = number_value((sight ? number_or(member(*sight, "range"), 0) : 0) * context.pixels_per_unit);
    vision["angle"] = number_value(sight ? number_or(member(*sight, "angle"), 360) : 360);

    std::int64_t disposition = 0;
    if (const json::Value* d = member(*token, "disposition"); d && d->is_number_integer()) {
      // Unsigned values are checked before the conversion to signed; one beyond the signed range
      // leaves the disposition at 0, as does a fraction or a text.
      if (!d->is_number_unsigned()) disposition = d->get<std::int64_t>();
      else if (d->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        disposition = static_cast<std::int64_t>(d->get<std::uint64_t>());
    }

    json::Value data = json::Value::object();
    data["name"] = name;
    // Moves the position from the token's top left corner to its centre, after taking off the
    // scene's offset: x 1000, offset 200, width 2 and grid size 100 give 1000 - 200 + 100 = 900.
    data["x"] = number_value(number_or(member(*token, "x"), 0) - context.offset_x + tw * context.grid_size * 0.5);
    data["y"] = number_value(number_or(member(*token, "y"), 0) - context.offset_y + th * context.grid_size * 0.5);
    data["elevation"] = number_value(number_or(member(*token, "elevation"), 0));
    data["rotation"] = number_value(number_or(member(*token, "rotation"), 0));
    data["width"] = number_value(tw);
    data["height"] = number_value(th);
    const json::Value* img = scene_values::at(*token, {"texture", "src"});
    data["img"] = img ? *img : json::Value(nullptr);
    data["actor"] = std::move(actor);
    data["link"] = boolean_or(member(*token, "actorLink"), false);
    data["delta"] = std::move(delta);
    data["hidden"] = boolean_or(member(*token, "hidden"), false);
    data["level"] = std::move(level);
    data["vision"] = std::move(vision);
    const json::Value* light = member(*token, "light");
    // Called even without a light, with a JSON null, so convert_light decides what a token without
    // one gets.
    data["light"] = convert_light(converter, context.pixels_per_unit, light ? *light : json::Value(nullptr), name);
    data["disposition"] = disposition;
    data["fx"] = convert_token_filters(converter, *token, name);
    data["foundry"] = document_body(*token);
    // Ownership comes from the linked actor's document, not from the token; without a found actor
    // it is the default one.
    Ownership ownership = actor_document ? convert_ownership(converter, *actor_document) : Ownership{};
    emit_document(converter, DocKind::token, map_document_id(converter, token_key), std::nullopt, context.scene_id,
                  std::move(data), std::move(ownership));
  }
}

}  // namespace kestu::foundry
