#pragma once
// Roll data references (`@path`) and the ten formula functions.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "dice/expr.hpp"
#include "json/json.hpp"

namespace kestu::dice {

// What a roll data reference yields.
struct DataValue {
  struct Number {
    double value;
  };
  struct Formula {  // trimmed text, parsed on demand
    std::string text;
  };
  struct Missing {};
  struct Unusable {};
  std::variant<Number, Formula, Missing, Unusable> kind;
};

// Follows a dot-separated path through object members (exact names) and array elements
// (decimal indices); nullptr when the path leads nowhere.
const json::Value* walk_data_path(const json::Value& data, std::string_view path);

DataValue lookup_roll_data(const json::Value& data, std::string_view path);

// `args` holds at least one value; results that are not finite are returned unchanged.
double apply_dice_function(DiceFunction function, std::span<const double> args);

}  // namespace kestu::dice
