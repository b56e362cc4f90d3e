// valijson reports schema faults by throwing; it must be built with exceptions on, or it
// aborts the process. Every call into it is wrapped below.
#define VALIJSON_USE_EXCEPTIONS 1

#include "server/systems/json_schema.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <vector>
#include <string_view>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace kestu::server {

struct CompiledSchema {
  valijson::Schema schema;
};

namespace {

// The formats valijson checks itself; any other name would only make it read the value as
// a string (failing on objects and arrays) and then accept it.
constexpr std::array<std::string_view, 3> checked_formats = {"date", "time", "date-time"};

// Keywords whose values are data, not schemas: nothing in them is touched.
constexpr std::array<std::string_view, 4> data_keywords = {"enum", "const", "default", "examples"};

bool is_one_of(std::string_view text, const auto& list) {
  for (std::string_view entry : list)
    if (text == entry) return true;
  return false;
}

void drop_unchecked_formats(nlohmann::json& node) {
  if (node.is_array()) {
    for (auto& element : node) drop_unchecked_formats(element);
    return;
  }
  if (!node.is_object()) return;
  auto format = node.find("format");
  if (format != node.end() && format->is_string() &&
      !is_one_of(format->get_ref<const std::string&>(), checked_formats))
    node.erase(format);
  for (auto& [key, value] : node.items())
    if (!is_one_of(key, data_keywords)) drop_unchecked_formats(value);
}

// The schema a local reference ("#/definitions/a") points at, or none.
const nlohmann::json* local_target(const nlohmann::json& root, const std::string& reference) {
  if (reference.empty() || reference.front() != '#') return nullptr;
  try {
    nlohmann::json::json_pointer pointer(reference.substr(1));
    if (!root.contains(pointer)) return nullptr;
    return &root.at(pointer);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The text of `node`'s "$ref", when it has one.
const std::string* reference_of(const nlohmann::json& node) {
  if (!node.is_object()) return nullptr;
  auto reference = node.find("$ref");
  if (reference == node.end() || !reference->is_string()) return nullptr;
  return &reference->get_ref<const std::string&>();
}

// The subschemas that apply to the same value as `node` (not to a member or element).
std::vector<const nlohmann::json*> same_value_subschemas(const nlohmann::json& root,
                                                          const nlohmann::json& node) {
  std::vector<const nlohmann::json*> next;
  if (!node.is_object()) return next;
  if (const std::string* reference = reference_of(node))
    if (const auto* target = local_target(root, *reference)) next.push_back(target);
  for (const char* keyword : {"allOf", "anyOf", "oneOf"}) {
    auto list = node.find(keyword);
    if (list != node.end() && list->is_array())
      for (const auto& element : *list) next.push_back(&element);
  }
  for (const char* keyword : {"not", "if", "then", "else"}) {
    auto schema = node.find(keyword);
    if (schema != node.end()) next.push_back(&*schema);
  }
  auto dependencies = node.find("dependencies");
  if (dependencies != node.end() && dependencies->is_object())
    for (const auto& [name, schema] : dependencies->items())
      if (schema.is_object()) next.push_back(&schema);
  return next;
}

// valijson follows references without end when a schema leads back to itself without
// going into a member or element first ({"allOf": [{"$ref": "#"}]}), and when a reference
// names no place in this schema ({"$ref": "x"}): it then reads the reference against the
// schema's own address and lands on the schema again. The stack overflows, at compile or at
// the first check. Both are refused here, before valijson sees the schema.
struct ReferenceCheck {
  const nlohmann::json& root;
  std::map<const nlohmann::json*, bool> finished;  // false while on the current path

  bool loops_from(const nlohmann::json* node) {
    auto [entry, fresh] = finished.try_emplace(node, false);
    if (!fresh) return !entry->second;
    for (const auto* next : same_value_subschemas(root, *node))
      if (loops_from(next)) return true;
    finished[node] = true;
    return false;
  }

  // The first fault found in `node` and everything below it.
  std::optional<std::string> fault_in(const nlohmann::json& node) {
    if (const std::string* reference = reference_of(node); reference && !local_target(root, *reference))
      return "a \"$ref\" leads to no value inside the schema: " + json::debug_quoted(*reference);
    if (node.is_object() && loops_from(&node))
      return std::string("a \"$ref\" leads back to the same value without going into it");
    if (node.is_array() || node.is_object())
      for (const auto& [key, value] : node.items())
        if (!(node.is_object() && is_one_of(key, data_keywords)))
          if (auto fault = fault_in(value)) return fault;
    return std::nullopt;
  }
};

// valijson names each step of its context "[name]" or "[index]" after a "<root>" entry.
std::string json_pointer_of(const std::vector<std::string>& context) {
  std::string pointer;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']')
      step = step.substr(1, step.size() - 2);
    pointer += '/';
    for (char c : step) {
      if (c == '~') pointer += "~0";
      else if (c == '/') pointer += "~1";
      else pointer += c;
    }
  }
  return pointer;
}

// A number with no fractional part is an integer to JSON Schema (draft 6 on), whatever its
// spelling: 8.0 satisfies "type": "integer". valijson looks only at how the number is kept,
// so such numbers are checked as integers. Those past the 64-bit range stay as they are.
bool is_whole_float(const nlohmann::json& value) {
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63;
}

bool holds_whole_float(const nlohmann::json& value) {
  if (is_whole_float(value)) return true;
  if (value.is_object() || value.is_array())
    return std::ranges::any_of(value, [](const nlohmann::json& element) { return holds_whole_float(element); });
  return false;
}

void whole_floats_to_integers(nlohmann::json& value) {
  if (is_whole_float(value)) {
    value = static_cast<std::int64_t>(value.get<double>());
    return;
  }
  if (value.is_object() || value.is_array())
    for (auto& element : value) whole_floats_to_integers(element);
}

}  // namespace

std::expected<SchemaValidator, std::string> compile_json_schema(const nlohmann::json& schema) {
  nlohmann::json prepared = schema;
  drop_unchecked_formats(prepared);
  if (auto fault = ReferenceCheck{prepared, {}}.fault_in(prepared)) return std::unexpected(std::move(*fault));
  try {
    auto compiled = std::make_shared<CompiledSchema>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(prepared);
    // No document fetcher: a reference that leaves this schema fails to compile.
    parser.populateSchema(adapter, compiled->schema);
    return compiled;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("the schema cannot be compiled"));
  }
}

std::optional<std::string> first_schema_error(const CompiledSchema& schema,
                                              const nlohmann::json& instance) {
  try {
    // A validator keeps a cache of compiled patterns, so each check has its own.
    valijson::Validator validator;
    valijson::ValidationResults results;
    // Copied only when there is a number to change: most data has none.
    std::optional<nlohmann::json> as_integers;
    if (holds_whole_float(instance)) {
      as_integers = instance;
      whole_floats_to_integers(*as_integers);
    }
    valijson::adapters::NlohmannJsonAdapter adapter(as_integers ? *as_integers : instance);
    if (validator.validate(schema.schema, adapter, &results)) return std::nullopt;
    valijson::ValidationResults::Error first;
    if (!results.popError(first)) return std::string("the data does not match its schema");
    std::string pointer = json_pointer_of(first.context);
    if (pointer.empty()) return first.description;
    return pointer + ": " + first.description;
  } catch (const std::exception& error) {
    return std::string("the data cannot be checked against its schema: ") + error.what();
  } catch (...) {
    return std::string("the data cannot be checked against its schema");
  }
}

}  // namespace kestu::server
