#pragma once
// JSON Schema (draft 7) validators for the actor and item types of game systems.
// A compiled validator is immutable and may be used by several threads at once. Nothing
// here throws: schema faults become compile errors, and anything the validator cannot
// handle while checking becomes a refusal.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace kestu::server {

struct CompiledSchema;
using SchemaValidator = std::shared_ptr<const CompiledSchema>;

// Compiles a schema. References resolve inside the given document only; a reference to
// another document fails, as does a pattern that is no regular expression. A `format` other
// than "date", "time" and "date-time" refuses nothing (the shipped systems mark dice formulas
// with "formula"), and no format applies to a value that is not a string.
std::expected<SchemaValidator, std::string> compile_json_schema(const json::Value& schema);

// The first error of checking `instance`, as "{JSON Pointer}: {message}", or the message
// alone when the error is at the root; none when the instance satisfies the schema.
std::optional<std::string> first_schema_error(const CompiledSchema& schema,
                                              const json::Value& instance);

// A tighter bound than a check's own allowance on the pattern matching of each check made on
// this thread while it is set, counted in the thread's own processor time (a hiccup of a loaded
// machine spends none of it), and the refusal of a check it cuts short (after "the data cannot
// be checked against its schema: "). It holds only while `while_set` is set (always when null),
// which may be set while a check runs. The world thread sets it from what is left of the asking
// user's share of its time, to hold once others wait for the thread.
struct CheckTimeLimit {
  std::chrono::steady_clock::duration most;
  std::string_view refusal;
  const std::atomic<bool>* while_set = nullptr;
};
void limit_check_time(std::optional<CheckTimeLimit> limit);

}  // namespace kestu::server
