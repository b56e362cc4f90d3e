#pragma once
// The JSON value and error types, declared only: for headers that name them in declarations
// (by reference, or in a return type) and so need not pull all of nlohmann into every file
// that includes them. Files that build, read or write values include json/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace kestu::json {

// The same alias as in json.hpp (a second declaration of it must name the same type).
using Value = nlohmann::json;
struct Error;
struct Position;

}  // namespace kestu::json
