// valijson reports schema faults by throwing; it must be built with exceptions on, or it
// aborts the process. Every call into it is wrapped below.
#define VALIJSON_USE_EXCEPTIONS 1

#include "server/systems/json_schema.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/constraints/constraint_visitor.hpp>
#include <valijson/internal/json_pointer.hpp>
#include <valijson/internal/json_reference.hpp>
#include <valijson/internal/uri.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "server/systems/schema_strings.hpp"

namespace kestu::server {

namespace {

using Node = valijson::adapters::NlohmannJsonAdapter;
using Scope = std::optional<std::string>;
using valijson::Subschema;

// valijson reads a schema and checks data by recursion, so how deep it goes is bounded here
// before it starts: schemas read inside one another, and checks nested inside one another.
// Both keep well inside an 8 MiB thread stack, in the sanitizer build too.
constexpr std::size_t max_reading_depth = 200;
constexpr std::size_t max_check_depth = 2000;
// Each subschema that applies to a value checks it once, and two references to one subschema
// check it twice: a few levels of references that each apply two others make checking one
// value take longer than the server may wait. Bounded per check of a document.
constexpr std::uint64_t max_checks = 1'000'000;
// Each reference text names its own copy of what it points at, as does each scope: a schema
// can make valijson read far more schemas than it holds. Bounded so loading ends soon.
constexpr std::size_t max_schemas_read = 100'000;
// valijson follows a JSON Pointer one recursion per step, empty steps included.
constexpr std::size_t max_pointer_steps = 256;

std::string no_value_text(const std::string& reference) {
  return "a \"$ref\" leads to no value inside the schema: " + json::debug_quoted(reference);
}

const std::string loop_text = "a \"$ref\" leads back to the same value without going into it";

// What valijson's asArray (loose) or getArray gives of a value: an array's elements, none for
// a value it takes as an empty array; it throws for any other value, and so does this.
const nlohmann::json& elements_of(const nlohmann::json& value, bool loose) {
  static const nlohmann::json none = nlohmann::json::array();
  if (value.is_array()) return value;
  if (loose) (void)Node(value).asArray();
  else (void)Node(value).getArray();
  return none;
}

// The same for asObject (loose) and getObject.
const nlohmann::json& members_of(const nlohmann::json& value, bool loose) {
  static const nlohmann::json none = nlohmann::json::object();
  if (value.is_object()) return value;
  if (loose) (void)Node(value).asObject();
  else (void)Node(value).getObject();
  return none;
}

// Every reference resolves inside the schema's own document, whatever scope an "id" sets, so
// the scope is kept out of the keys valijson caches references by. valijson's own keys join
// the scope to the reference, and it widens a relative scope by appending it on every pass: a
// reference back to a schema with a relative "id" ({"id":"x","properties":{"a":{"$ref":"#"}}})
// met a new key, and so a new copy to read, on every pass.
struct LocalReferenceParser : valijson::SchemaParser {
  using SchemaParser::SchemaParser;
  std::optional<std::string> resolveDocumentUri(const std::optional<std::string>&,
                                                const std::optional<std::string>& document) override {
    return document;  // always none: a reference that names a document is refused before
  }
};

// Reads a schema the way valijson's SchemaParser (draft 7, as LocalReferenceParser changes it)
// does, without building anything: the same keywords in the same order, the same cache of
// references keyed by pointer text and of other schemas by scope and path, the same scopes
// from "id", and valijson's own pointer and type tests. So it meets every schema valijson would
// read, at the depth valijson would read it, and refuses what would send valijson round without
// end or too deep: a chain of references that comes back to itself, too many schemas, too deep
// a nesting. Where valijson would stop with an error of its own, the walk stops too and
// valijson says why.
struct ReadingWalk {
  const nlohmann::json& root;
  std::set<std::string> cache;        // the keys valijson's schema cache would hold
  std::size_t depth = 0;
  std::size_t schemas = 0;
  std::optional<std::string> fault;

  bool refuse(std::string message) {
    fault = std::move(message);
    return false;
  }
  // Where valijson throws an error of its own, nothing after is read.
  static bool library_fails() { return false; }

  // valijson's extractJsonReference: a "$ref" member; one that is not a string is a fault.
  static const std::string* reference_in(const nlohmann::json& node) {
    if (!node.is_object()) return nullptr;
    auto found = node.find("$ref");
    if (found == node.end()) return nullptr;
    if (!found->is_string()) throw std::runtime_error("$ref property expected to contain string value.");
    return &found->get_ref<const std::string&>();
  }

  // The pointer part of a reference, trailing slashes trimmed as valijson's cache keys are, or
  // a refusal when the reference names another document.
  std::optional<std::string> pointer_of(const std::string& reference) {
    if (valijson::internal::json_reference::getJsonReferenceUri(reference)) {
      refuse(no_value_text(reference));
      return std::nullopt;
    }
    std::string pointer = valijson::internal::json_reference::getJsonReferencePointer(reference).value_or("");
    pointer.erase(pointer.find_last_not_of('/') + 1);
    return pointer;
  }

  // The value a pointer names: valijson resolves it (%-escapes and "~" escapes decoded, empty
  // steps skipped), then the same steps are taken here to find the value itself.
  const nlohmann::json* target_of(const std::string& reference, const std::string& pointer) {
    if (static_cast<std::size_t>(std::ranges::count(pointer, '/')) > max_pointer_steps) {
      refuse(fmt::format("a \"$ref\" takes more than {} steps: {}", max_pointer_steps, json::debug_quoted(reference)));
      return nullptr;
    }
    try {
      (void)valijson::internal::json_pointer::resolveJsonPointer(Node(root), pointer);
    } catch (const std::exception&) {
      refuse(no_value_text(reference));
      return nullptr;
    }
    const nlohmann::json* at = &root;
    for (std::size_t begin = 1; begin <= pointer.size();) {
      const std::size_t end = std::min(pointer.find('/', begin), pointer.size());
      const std::string token =
          valijson::internal::json_pointer::extractReferenceToken(pointer.begin() + begin, pointer.begin() + end);
      begin = end + 1;
      if (token.empty()) continue;
      at = at->is_array() ? &(*at)[std::stoul(token)] : &*at->find(token);
    }
    return at;
  }

  // One more level of valijson's recursion, or a refusal past the bound.
  bool deeper() {
    if (++depth > max_reading_depth)
      return refuse(fmt::format("the schema nests more than {} schemas inside one another", max_reading_depth));
    return true;
  }

  // SchemaParser::resolveThenPopulateSchema: the root's references are followed without the
  // cache and without a scope.
  bool read_root() {
    const nlohmann::json* node = &root;
    std::string path;
    std::vector<std::string> followed;
    while (const std::string* reference = reference_in(*node)) {
      auto pointer = pointer_of(*reference);
      if (!pointer) return false;
      if (std::ranges::find(followed, *pointer) != followed.end()) return refuse(loop_text);
      followed.push_back(*pointer);
      node = target_of(*reference, *pointer);
      if (!node || !deeper()) return false;
      path = std::move(*pointer);
    }
    return read_schema(*node, std::nullopt, path);
  }

  // SchemaParser::makeOrReuseSchema: references are followed until a schema that is no
  // reference, or one whose key is cached; the keys met on the way are cached then. A key met
  // twice on the way would be followed for ever.
  bool reuse_or_read(const nlohmann::json* node, const Scope& scope, std::string path) {
    const std::size_t depth_before = depth;
    std::vector<std::string> chain;
    bool ok = true;
    for (;;) {
      const std::string* reference = reference_in(*node);
      if (!reference) {
        const bool cached = cache.contains(scope ? *scope + path : path);
        cache.insert(chain.begin(), chain.end());
        ok = cached || read_schema(*node, scope, path);
        break;
      }
      auto pointer = pointer_of(*reference);
      if (!pointer) return false;
      std::string key = *pointer;
      if (cache.contains(key)) {
        cache.insert(chain.begin(), chain.end());
        break;
      }
      if (std::ranges::find(chain, key) != chain.end()) return refuse(loop_text);
      node = target_of(*reference, *pointer);
      if (!node || !deeper()) return false;
      chain.push_back(std::move(key));
      path = std::move(*pointer);
    }
    depth = depth_before;
    return ok;
  }

  // SchemaParser::populateSchema, for the keywords that hold schemas, in its order.
  bool read_schema(const nlohmann::json& node, const Scope& scope, const std::string& path) {
    if (++schemas > max_schemas_read)
      return refuse(fmt::format("reading the schema takes more than {} schemas", max_schemas_read));
    if (!node.is_object()) return Node(node).maybeBool() || library_fails();
    const std::size_t depth_before = depth;
    if (!deeper()) return false;
    auto member = [&](const char* name) -> const nlohmann::json* {
      auto found = node.find(name);
      return found == node.end() ? nullptr : &*found;
    };

    Scope inner = scope;
    if (const auto* id = member("id"); id && Node(*id).maybeString()) {
      const std::string text = Node(*id).asString();
      namespace uri = valijson::internal::uri;
      inner = !scope || uri::isUriAbsolute(text) || uri::isUrn(text) ? text : uri::resolveRelativeUri(*scope, text);
    }
    // valijson divides by it as an integer when it reads as one: zero (or -1 with the least
    // integer) stops the process. JSON Schema asks for a number greater than 0.
    if (const auto* multiple = member("multipleOf")) {
      const Node adapter(*multiple);
      std::int64_t whole = 0;
      double number = 0;
      if ((adapter.maybeInteger() && adapter.asInteger(whole) && whole <= 0) ||
          (!adapter.maybeInteger() && adapter.maybeDouble() && adapter.asDouble(number) && !(number > 0)))
        return refuse("\"multipleOf\" must be a number greater than 0");
    }
    auto read_child = [&](const nlohmann::json& child, const std::string& child_path) {
      return reuse_or_read(&child, inner, child_path);
    };

    for (const char* keyword : {"allOf", "anyOf"}) {
      if (const auto* list = member(keyword)) {
        if (!Node(*list).maybeArray()) return library_fails();
        int index = 0;
        for (const auto& element : elements_of(*list, true)) {
          if (!Node(element).maybeObject() && !element.is_boolean()) return library_fails();
          if (!read_child(element, fmt::format("{}/{}/{}", path, keyword, index++))) return false;
        }
      }
    }
    if (const auto* contains = member("contains")) {
      const Node adapter(*contains);
      if (adapter.isObject() || adapter.maybeBool()) {
        if (!read_child(*contains, path + "/contains")) return false;
      } else if (!adapter.maybeObject()) {
        return library_fails();
      }
    }
    if (const auto* dependencies = member("dependencies")) {
      if (!Node(*dependencies).maybeObject()) return library_fails();
      for (const auto& [name, dependency] : members_of(*dependencies, true).items()) {
        const Node adapter(dependency);
        if (adapter.maybeArray()) continue;
        if (!adapter.isObject() && !adapter.maybeBool()) return library_fails();
        // Every dependency is read under the one path of "dependencies", as valijson does.
        if (!read_child(dependency, path + "/dependencies")) return false;
      }
    }
    if (const auto* items = member("items")) {
      const Node adapter(*items);
      if (!adapter.isArray()) {
        if (adapter.isObject() || adapter.maybeBool()) {
          if (!read_child(*items, path + "/items")) return false;
        } else if (!adapter.maybeObject()) {
          return library_fails();
        }
      } else {
        if (const auto* additional = member("additionalItems"); additional && !Node(*additional).maybeBool()) {
          if (!Node(*additional).maybeObject()) return library_fails();
          if (!read_child(*additional, path + "/additionalItems")) return false;
        }
        int index = 0;
        for (const auto& element : *items)
          if (!read_child(element, fmt::format("{}/items/{}", path, index++))) return false;
      }
    }
    if (const auto* condition = member("if")) {
      if (!read_child(*condition, path + "/if")) return false;
      if (const auto* then = member("then"); then && !read_child(*then, path + "/then")) return false;
      if (const auto* otherwise = member("else"); otherwise && !read_child(*otherwise, path + "/else")) return false;
    }
    if (const auto* negated = member("not")) {
      if (!Node(*negated).maybeObject() && !Node(*negated).maybeBool()) return library_fails();
      if (!read_child(*negated, path + "/not")) return false;
    }
    if (const auto* list = member("oneOf")) {
      int index = 0;
      for (const auto& element : elements_of(*list, false))
        if (!read_child(element, fmt::format("{}/oneOf/{}", path, index++))) return false;
    }
    if (const auto* properties = member("properties"))
      for (const auto& [name, schema] : members_of(*properties, false).items())
        if (!read_child(schema, path + "/properties/" + name)) return false;
    if (const auto* patterns = member("patternProperties"))
      for (const auto& [pattern, schema] : members_of(*patterns, false).items())
        if (!read_child(schema, path + "/patternProperties/" + pattern)) return false;
    if (const auto* additional = member("additionalProperties");
        additional && !additional->is_boolean() && !Node(*additional).maybeBool()) {
      if (!additional->is_object()) return library_fails();
      if (!read_child(*additional, path + "/additionalProperties")) return false;
    }
    // valijson reads "propertyNames" under the path of the schema that holds it.
    if (const auto* names = member("propertyNames"); names && !read_child(*names, path)) return false;
    depth = depth_before;
    return true;
  }

  // The fault of the schema, if any; none also where valijson will report one of its own.
  std::optional<std::string> fault_in() {
    try {
      read_root();
    } catch (const std::exception&) {
      // valijson meets the same value and throws the same error.
    }
    return fault;
  }
};

// The subschemas a constraint checks: against the same value, or against the members or
// elements of it (each member or element against one of `one_*`, and against every one of
// `each_*`; a property name counts as a member). And the patterns it matches strings with.
struct SubschemaEdges : valijson::constraints::ConstraintVisitor {
  std::vector<const Subschema*> same;
  std::vector<const Subschema*> one_member, each_member, one_element, each_element;
  std::vector<std::string> patterns;

  void add(std::vector<const Subschema*>& list, const Subschema* subschema) {
    if (subschema) list.push_back(subschema);
  }
  auto adder(std::vector<const Subschema*>& list) {
    return [this, &list](const auto&, const Subschema* subschema) {
      add(list, subschema);
      return true;
    };
  }

  bool visit(const AllOfConstraint& c) override {
    c.applyToSubschemas(adder(same));
    return true;
  }
  bool visit(const AnyOfConstraint& c) override {
    c.applyToSubschemas(adder(same));
    return true;
  }
  bool visit(const OneOfConstraint& c) override {
    c.applyToSubschemas(adder(same));
    return true;
  }
  bool visit(const ConditionalConstraint& c) override {
    add(same, c.getIfSubschema());
    add(same, c.getThenSubschema());
    add(same, c.getElseSubschema());
    return true;
  }
  bool visit(const NotConstraint& c) override {
    add(same, c.getSubschema());
    return true;
  }
  bool visit(const DependenciesConstraint& c) override {
    c.applyToSchemaDependencies(adder(same));
    return true;
  }
  bool visit(const TypeConstraint& c) override {
    c.applyToSchemaTypes(adder(same));
    return true;
  }
  bool visit(const ContainsConstraint& c) override {
    add(each_element, c.getSubschema());
    return true;
  }
  bool visit(const LinearItemsConstraint& c) override {
    c.applyToItemSubschemas(adder(one_element));
    add(one_element, c.getAdditionalItemsSubschema());
    return true;
  }
  bool visit(const SingularItemsConstraint& c) override {
    add(one_element, c.getItemsSubschema());
    return true;
  }
  bool visit(const PropertiesConstraint& c) override {
    c.applyToProperties(adder(one_member));
    c.applyToPatternProperties(adder(each_member));
    // Matched as valijson reads the name: up to its first NUL.
    c.applyToPatternProperties([this](const auto& pattern, const Subschema*) {
      patterns.emplace_back(pattern.c_str());
      return true;
    });
    add(one_member, c.getAdditionalPropertiesSubschema());
    return true;
  }
  bool visit(const PropertyNamesConstraint& c) override {
    add(each_member, c.getSubschema());
    return true;
  }

  bool visit(const ConstConstraint&) override { return true; }
  bool visit(const EnumConstraint&) override { return true; }
  bool visit(const FormatConstraint&) override { return true; }
  bool visit(const MaximumConstraint&) override { return true; }
  bool visit(const MaxItemsConstraint&) override { return true; }
  bool visit(const MaxLengthConstraint&) override { return true; }
  bool visit(const MaxPropertiesConstraint&) override { return true; }
  bool visit(const MinimumConstraint&) override { return true; }
  bool visit(const MinItemsConstraint&) override { return true; }
  bool visit(const MinLengthConstraint&) override { return true; }
  bool visit(const MinPropertiesConstraint&) override { return true; }
  bool visit(const MultipleOfDoubleConstraint&) override { return true; }
  bool visit(const MultipleOfIntConstraint&) override { return true; }
  bool visit(const PatternConstraint& c) override {
    patterns.push_back(c.getPattern<std::string::allocator_type>());
    return true;
  }
  bool visit(const PolyConstraint&) override { return true; }
  bool visit(const RequiredConstraint&) override { return true; }
  bool visit(const UniqueItemsConstraint&) override { return true; }
};

// The graph of the compiled schema: every subschema reachable from the root (the root first)
// with its edges, as indexes.
struct SchemaGraph {
  using Edges = std::vector<std::vector<std::size_t>>;
  std::vector<const Subschema*> nodes;
  Edges same, one_member, each_member, one_element, each_element;
  std::vector<std::string> patterns;
};

SchemaGraph graph_of(const Subschema& root) {
  SchemaGraph graph;
  std::unordered_map<const Subschema*, std::size_t> index;
  auto indexes = [&](const std::vector<const Subschema*>& subschemas) {
    std::vector<std::size_t> list;
    for (const Subschema* subschema : subschemas) {
      auto [entry, fresh] = index.try_emplace(subschema, graph.nodes.size());
      if (fresh) graph.nodes.push_back(subschema);
      list.push_back(entry->second);
    }
    return list;
  };
  indexes({&root});
  for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
    SubschemaEdges edges;
    Subschema::ApplyFunction visit = [&](const valijson::constraints::Constraint& c) { return c.accept(edges); };
    graph.nodes[n]->apply(visit);
    graph.same.push_back(indexes(edges.same));
    graph.one_member.push_back(indexes(edges.one_member));
    graph.each_member.push_back(indexes(edges.each_member));
    graph.one_element.push_back(indexes(edges.one_element));
    graph.each_element.push_back(indexes(edges.each_element));
    for (std::string& pattern : edges.patterns) graph.patterns.push_back(std::move(pattern));
  }
  return graph;
}

// The subschemas ordered so that each comes after every one it checks the same value with,
// or none when they form a loop: valijson would check the same value round that loop for
// ever.
std::optional<std::vector<std::size_t>> same_value_order(const SchemaGraph& graph) {
  enum class Mark : std::uint8_t { unseen, open, done };
  std::vector<Mark> marks(graph.nodes.size(), Mark::unseen);
  std::vector<std::size_t> order;
  order.reserve(graph.nodes.size());
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next edge
  for (std::size_t start = 0; start < graph.nodes.size(); ++start) {
    if (marks[start] != Mark::unseen) continue;
    stack.emplace_back(start, 0);
    marks[start] = Mark::open;
    while (!stack.empty()) {
      auto& [node, edge] = stack.back();
      if (edge == graph.same[node].size()) {
        marks[node] = Mark::done;
        order.push_back(node);
        stack.pop_back();
        continue;
      }
      const std::size_t next = graph.same[node][edge++];
      if (marks[next] == Mark::open) return std::nullopt;
      if (marks[next] == Mark::unseen) {
        marks[next] = Mark::open;
        stack.emplace_back(next, 0);
      }
    }
  }
  return order;
}

// What checking data against the schema may cost, for data of each depth d up to the
// deepest one whose checks nest at most max_check_depth subschemas inside one another.
struct CheckCosts {
  std::size_t deepest_data = 0;
  // The most checks one value of data d levels deep may take (at most max_checks + 1), and
  // the largest of those for every depth up to d.
  std::vector<std::uint64_t> checks_per_value;
};

// Both by layers of data depth, each subschema after the ones it checks the same value with:
// - height: a check of data d levels deep nests the subschema, then the deepest of its
//   same-value subschemas at depth d and of its member and element ones at d - 1;
// - checks: a value d levels below the data takes the checks its same-value subschemas give
//   it, and (below the top) those of its parent's member or element subschemas that apply.
CheckCosts check_costs(const SchemaGraph& graph, const std::vector<std::size_t>& order) {
  const std::size_t count = graph.nodes.size();
  auto capped = [](std::uint64_t n, std::uint64_t cap) { return std::min(n, cap + 1); };
  std::vector<std::size_t> height(count, 0), height_below(count, 0);
  std::vector<std::uint64_t> checks(count, 0), checks_below(count, 0);
  CheckCosts costs;
  for (std::size_t d = 0; d <= json::max_depth + 1; ++d) {
    for (std::size_t node : order) {
      std::size_t deepest = 0;
      std::uint64_t total = d == 0 ? 1 : 0;
      for (std::size_t next : graph.same[node]) {
        deepest = std::max(deepest, height[next]);
        total = capped(total + checks[next], max_checks);
      }
      if (d > 0) {
        auto one_and_each = [&](const std::vector<std::size_t>& one, const std::vector<std::size_t>& each) {
          std::uint64_t most = 0;
          for (std::size_t next : one) {
            deepest = std::max(deepest, height_below[next]);
            most = std::max(most, checks_below[next]);
          }
          for (std::size_t next : each) {
            deepest = std::max(deepest, height_below[next]);
            most = capped(most + checks_below[next], max_checks);
          }
          return most;
        };
        const std::uint64_t members = one_and_each(graph.one_member[node], graph.each_member[node]);
        const std::uint64_t elements = one_and_each(graph.one_element[node], graph.each_element[node]);
        total = capped(total + std::max(members, elements), max_checks);
      }
      height[node] = std::min(deepest + 1, max_check_depth + 1);
      checks[node] = total;
    }
    if (height[0] > max_check_depth) break;
    costs.deepest_data = d;
    costs.checks_per_value.push_back(std::max(checks[0], d == 0 ? 0 : costs.checks_per_value.back()));
    std::swap(height, height_below);
    std::swap(checks, checks_below);
  }
  return costs;
}

// The number of values in `value` (itself and every member and element), and how deep it
// nests arrays and objects; the walk stops past `deepest`.
struct DataShape {
  std::uint64_t values = 0;
  std::size_t depth = 0;
};

void measure(const nlohmann::json& value, std::size_t level, std::size_t deepest, DataShape& shape) {
  ++shape.values;
  shape.depth = std::max(shape.depth, level);
  if (level > deepest || (!value.is_object() && !value.is_array())) return;
  for (const auto& element : value) measure(element, level + 1, deepest, shape);
}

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

// The check in progress on this thread: valijson's visitor has no room for it.
thread_local PatternSearch* current_pattern_search = nullptr;

// All the pattern matching of one check of data together may take this long.
constexpr std::chrono::milliseconds pattern_allowance{250};

thread_local std::optional<CheckTimeLimit> check_time_limit;

// A string that cannot be matched is neither a match nor a miss ("not" would turn a miss into a
// pass), so the check ends there: the failure leaves valijson as an exception.
bool pattern_found(const std::string& pattern, std::string_view text) {
  if (!current_pattern_search) throw std::logic_error("a pattern was matched outside a check");
  auto found = current_pattern_search->search(pattern, text);
  if (!found) throw std::runtime_error(found.error());
  return *found;
}

// The checks below stand in for valijson's own: it matches patterns and formats with
// std::regex, whose recursion overflows the stack on a long string and whose backtracking can
// run for hours, and it casts a non-integer to an integer to test "multipleOf" (10.5 passed
// "multipleOf": 5; a number past the 64-bit range is undefined behaviour). `Target` is the
// visitor's adapter: the data, or a property name for "propertyNames".
template <typename Target>
bool holds_string(const Target& target, bool strict) {
  return strict ? target.isString() : target.maybeString();
}

template <typename Target>
bool matches_pattern(const Target& target, bool strict, const std::string& pattern,
                     const std::vector<std::string>& context, valijson::ValidationResults* results) {
  if (!holds_string(target, strict) || pattern_found(pattern, target.asString())) return true;
  if (results) results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
  return false;
}

// A format applies to strings only; one this server does not know accepts every string.
template <typename Target>
bool matches_format(const Target& target, bool strict, const std::string& format,
                    const std::vector<std::string>& context, valijson::ValidationResults* results) {
  if (!holds_string(target, strict)) return true;
  const std::string text = target.asString();
  bool valid = true;
  if (format == "date") valid = is_schema_date(text);
  else if (format == "time") valid = is_schema_time(text);
  else if (format == "date-time") valid = is_schema_date_time(text);
  if (valid) return true;
  if (results) results->pushError(context, "String should be a valid " + format);
  return false;
}

// Whole numbers written with a fraction reach this as integers (see whole_floats_to_integers);
// any other float is either not whole, and so no multiple, or past the 64-bit range, where
// fmod is exact.
template <typename Target>
bool is_integer_multiple(const Target& target, std::int64_t divisor, const std::vector<std::string>& context,
                         valijson::ValidationResults* results) {
  std::int64_t integer = 0;
  double number = 0;
  bool multiple = true;
  if (target.maybeInteger()) multiple = target.asInteger(integer) && integer % divisor == 0;
  else if (target.maybeDouble()) multiple = target.asDouble(number) && std::fmod(number, static_cast<double>(divisor)) == 0;
  if (multiple) return true;
  if (results) results->pushError(context, "Value should be a multiple of " + std::to_string(divisor));
  return false;
}

}  // namespace

struct CompiledSchema {
  valijson::Schema schema;
  SchemaPatterns patterns;
  CheckCosts costs;
};

}  // namespace kestu::server

// Only this file instantiates valijson's visitor, so these stand in for its own members
// everywhere it is used.
namespace valijson {

using kestu::server::Node;
using StringTarget = adapters::StdStringAdapter;

template <>
bool ValidationVisitor<Node>::visit(const constraints::PatternConstraint& constraint) {
  return kestu::server::matches_pattern(m_target, m_strictTypes, constraint.getPattern<std::string::allocator_type>(),
                                        m_context, m_results);
}

template <>
bool ValidationVisitor<StringTarget>::visit(const constraints::PatternConstraint& constraint) {
  return kestu::server::matches_pattern(m_target, m_strictTypes, constraint.getPattern<std::string::allocator_type>(),
                                        m_context, m_results);
}

template <>
bool ValidationVisitor<Node>::visit(const constraints::FormatConstraint& constraint) {
  return kestu::server::matches_format(m_target, m_strictTypes, constraint.getFormat(), m_context, m_results);
}

template <>
bool ValidationVisitor<StringTarget>::visit(const constraints::FormatConstraint& constraint) {
  return kestu::server::matches_format(m_target, m_strictTypes, constraint.getFormat(), m_context, m_results);
}

template <>
bool ValidationVisitor<Node>::visit(const constraints::MultipleOfIntConstraint& constraint) {
  return kestu::server::is_integer_multiple(m_target, constraint.getDivisor(), m_context, m_results);
}

template <>
bool ValidationVisitor<StringTarget>::visit(const constraints::MultipleOfIntConstraint& constraint) {
  return kestu::server::is_integer_multiple(m_target, constraint.getDivisor(), m_context, m_results);
}

// valijson's own, with the pattern matched as above. (A property name is never an object,
// so the string visitor never comes here.)
template <>
template <>
bool ValidationVisitor<Node>::ValidatePatternPropertySubschemas::operator()(
    const constraints::PropertiesConstraint::String& patternProperty, const Subschema* subschema) const {
  const std::string pattern(patternProperty.c_str());
  bool matchFound = false;
  for (const auto member : m_object) {
    if (!kestu::server::pattern_found(pattern, member.first)) continue;
    matchFound = true;
    if (m_propertiesMatched) m_propertiesMatched->insert(member.first);
    std::vector<std::string> newContext = m_context;
    newContext.push_back("[" + member.first + "]");
    ValidationVisitor validator(member.second, newContext, m_strictTypes, m_results, m_regexesCache);
    if (validator.validateSchema(*subschema)) continue;
    if (m_results)
      m_results->pushError(m_context, "Failed to validate against schema associated with pattern '" + pattern + "'.");
    if (m_validated) *m_validated = false;
    if (!m_continueOnFailure) return false;
  }
  if (!matchFound && !m_continueIfUnmatched) return false;
  return m_continueOnSuccess;
}

}  // namespace valijson

namespace kestu::server {

std::expected<SchemaValidator, std::string> compile_json_schema(const nlohmann::json& schema) {
  try {
    ReadingWalk walk{schema, {}, 0, 0, std::nullopt};
    if (auto fault = walk.fault_in()) return std::unexpected(std::move(*fault));
    auto compiled = std::make_shared<CompiledSchema>();
    LocalReferenceParser parser(valijson::SchemaParser::kDraft7);
    // No document fetcher: a reference that leaves this schema fails to compile.
    parser.populateSchema(Node(schema), compiled->schema);
    const SchemaGraph graph = graph_of(compiled->schema);
    const auto order = same_value_order(graph);
    if (!order) return std::unexpected(loop_text);
    compiled->costs = check_costs(graph, *order);
    if (compiled->costs.checks_per_value.empty())
      return std::unexpected(fmt::format("checking a value against the schema nests more than {} schemas", max_check_depth));
    if (compiled->costs.checks_per_value.front() > max_checks)
      return std::unexpected(fmt::format("checking one value against the schema takes more than {} checks", max_checks));
    for (const std::string& pattern : graph.patterns) {
      if (compiled->patterns.contains(pattern)) continue;
      auto regex = compile_schema_pattern(pattern);
      if (!regex) return std::unexpected(std::move(regex).error());
      compiled->patterns.emplace(pattern, std::move(*regex));
    }
    return compiled;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("the schema cannot be compiled"));
  }
}

namespace {

// The processor time this thread has used.
std::chrono::nanoseconds own_time_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How often a check under a tighter bound is tried at most, hiccups cutting the tries before short.
constexpr int check_tries = 8;

// One check, its pattern matching within `allowance` and the sooner end; whether the sooner
// end cut it short.
struct CheckAnswer {
  std::optional<std::string> error;
  bool ended_sooner = false;
};

CheckAnswer checked_once(const CompiledSchema& schema, const nlohmann::json& instance,
                         std::chrono::steady_clock::duration allowance, std::optional<SoonerEnd> sooner = std::nullopt) {
  PatternSearch search(schema.patterns, allowance, sooner);
  PatternSearch* const outer_search = std::exchange(current_pattern_search, &search);
  struct Restore {
    PatternSearch* outer;
    ~Restore() { current_pattern_search = outer; }
  } restore{outer_search};
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    // Copied only when there is a number to change: most data has none.
    std::optional<nlohmann::json> as_integers;
    if (holds_whole_float(instance)) {
      as_integers = instance;
      whole_floats_to_integers(*as_integers);
    }
    valijson::adapters::NlohmannJsonAdapter adapter(as_integers ? *as_integers : instance);
    if (validator.validate(schema.schema, adapter, &results)) return {};
    valijson::ValidationResults::Error first;
    if (!results.popError(first)) return {std::string("the data does not match its schema")};
    std::string pointer = json_pointer_of(first.context);
    if (pointer.empty()) return {first.description};
    return {pointer + ": " + first.description};
  } catch (const std::exception& error) {
    // Given up early or late, a check that ran out of time was cut short by the end it ran into.
    return {std::string("the data cannot be checked against its schema: ") + error.what(), search.ended_sooner()};
  } catch (...) {
    return {std::string("the data cannot be checked against its schema")};
  }
}

}  // namespace

std::optional<std::string> first_schema_error(const CompiledSchema& schema,
                                              const nlohmann::json& instance) {
  const CheckCosts& costs = schema.costs;
  DataShape shape;
  measure(instance, 0, costs.deepest_data, shape);
  if (shape.depth > costs.deepest_data)
    return fmt::format("the data nests more than {} levels deep, too deep to check against its schema",
                       costs.deepest_data);
  if (shape.values * costs.checks_per_value[shape.depth] > max_checks)
    return fmt::format("checking the data against its schema would take more than {} checks", max_checks);
  // Only pattern matching reads the clock: without patterns no bound can end a check sooner.
  if (!check_time_limit || check_time_limit->most >= pattern_allowance || schema.patterns.empty())
    return checked_once(schema, instance, pattern_allowance).error;
  // The tighter bound counts the thread's own time, and ends the check sooner than its
  // allowance only while it holds: one that never did ends as a check without it does. The
  // matcher's clock is the one on the wall: a check the bound cut short before the check had used
  // it of this thread's processor time (the thread waited for a processor meanwhile) is tried
  // again with the time it has left, within what is left of the allowance. The thread's clock
  // also counts time that was not the check's (the kernel's work in its stead, a virtual
  // machine's stolen time), so a check may find its bound spent before it has begun: a spent
  // bound refuses it only while the bound holds, and otherwise the check goes on.
  const auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(check_time_limit->most);
  const std::atomic<bool>* holds = check_time_limit->while_set;
  const std::chrono::nanoseconds started = own_time_now();
  const auto allowance_ends = std::chrono::steady_clock::now() + pattern_allowance;
  for (int tries = 0; tries < check_tries; ++tries) {
    const std::chrono::nanoseconds left = most - (own_time_now() - started);
    const bool spent = left <= most / check_tries;
    if (spent && (!holds || holds->load(std::memory_order_relaxed))) break;
    CheckAnswer answer = checked_once(schema, instance, allowance_ends - std::chrono::steady_clock::now(),
                                      SoonerEnd{spent ? most / check_tries : left, holds});
    if (!answer.ended_sooner) return std::move(answer.error);
  }
  return std::string("the data cannot be checked against its schema: ") + std::string(check_time_limit->refusal);
}

void limit_check_time(std::optional<CheckTimeLimit> limit) { check_time_limit = limit; }

}  // namespace kestu::server
