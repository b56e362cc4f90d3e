/*
 * Turns an evaluated term tree into JSON by walking it recursively. `write_dice_term` picks the
 * branch for the term's variant, writes a `type` member that tells readers which other members to
 * expect, and calls itself for nested terms, directly or through `write_terms`. Die and pool
 * records go through their own writers. Totals are copied as the evaluator stored them, so nothing
 * is recomputed here, and the depth of the output follows the depth of the tree.
 */
#include "dice/term.hpp"
#include "platform/overloaded.hpp"

namespace kestu::dice {

namespace {

// The switch has no default, so a compiler can warn when a new kind is not handled. The returned
// views point to string literals and stay valid.
std::string_view die_kind_name(DieKind kind) {
  switch (kind) {
    case DieKind::fate:
      return "fate";
    case DieKind::coin:
      return "coin";
    case DieKind::standard:
      break;
  }
  return "standard";
}

// Missing text leaves the member out instead of writing null, while text that is present but empty
// is still written.
void put_optional(json::Value& object, const char* key, const std::optional<std::string>& text) {
  if (text) object[key] = *text;
}

// Starting from an explicit array makes an empty list come out as `[]`. The order of the terms is
// kept.
json::Value write_terms(const std::vector<Term>& terms) {
  json::Value array = json::Value::array();
  for (const Term& term : terms) array.push_back(write_dice_term(term));
  return array;
}

}  // namespace

// A number has no `total`, so it gets its own overload, which wins over the generic one. Every
// other alternative, and each one added later, must have a `total` member or this does not
// compile.
double term_total(const Term& term) {
  return std::visit(Overloaded{
                        [](const Term::Number& number) { return number.value; },
                        [](const auto& other) { return other.total; },
                    },
                    term.kind);
}

// Each alternative needs a branch here, or the visit does not compile. The children of binary,
// negate and group terms are dereferenced without a check, so they must be set.
json::Value write_dice_term(const Term& term) {
  json::Value object = json::Value::object();
  std::visit(Overloaded{
                 [&](const Term::Number& number) {
                   object["type"] = "number";
                   object["value"] = number.value;
                   put_optional(object, "dataPath", number.data_path);
                   put_optional(object, "flavor", number.flavor);
                 },
                 [&](const DiceTerm& dice) {
                   object["type"] = "dice";
                   object["kind"] = die_kind_name(dice.kind);
                   // This can be smaller than the number of records: `1d6x` showing 6 and 1 has
                   // `number` 1 and two results.
                   object["number"] = dice.number;
                   object["faces"] = dice.faces;
                   object["modifiers"] = dice.modifiers;
                   object["results"] = write_die_results(dice.results);
                   object["total"] = dice.total;
                   // Unlike other children these two may be null, and then the member is left out.
                   // `number` and `faces` hold the evaluated values either way, so `(1+1)d6` has
                   // `number` 2 as well as a `countTerm`.
                   if (dice.count_term) object["countTerm"] = write_dice_term(*dice.count_term);
                   if (dice.faces_term) object["facesTerm"] = write_dice_term(*dice.faces_term);
                   put_optional(object, "flavor", dice.flavor);
                 },
                 [&](const PoolTerm& pool) {
                   object["type"] = "pool";
                   object["terms"] = write_terms(pool.terms);
                   object["modifiers"] = pool.modifiers;
                   object["results"] = write_pool_results(pool.results);
                   object["total"] = pool.total;
                   put_optional(object, "flavor", pool.flavor);
                 },
                 [&](const Term::Binary& binary) {
                   object["type"] = "binary";
                   object["op"] = binary_op_text(binary.op);
                   object["lhs"] = write_dice_term(*binary.lhs);
                   object["rhs"] = write_dice_term(*binary.rhs);
                   object["total"] = binary.total;
                 },
                 [&](const Term::Negate& negate) {
                   object["type"] = "negate";
                   object["term"] = write_dice_term(*negate.term);
                   object["total"] = negate.total;
                 },
                 [&](const Term::Group& group) {
                   object["type"] = "group";
                   object["term"] = write_dice_term(*group.term);
                   object["total"] = group.total;
                   put_optional(object, "dataPath", group.data_path);
                   put_optional(object, "flavor", group.flavor);
                 },
                 [&](const Term::Function& function) {
                   object["type"] = "function";
                   object["name"] = function_name(function.function);
                   object["args"] = write_terms(function.args);
                   object["total"] = function.total;
                   put_optional(object, "flavor", function.flavor);
                 },
             },
             term.kind);
  return object;
}

// Dropped and rerolled dice are written too, and false flags are not left out, so readers can rely
// on the same eight members in each record. `result` is an integer and `count` a double, so a 3
// appears as `3` in one and `3.0` in the other.
json::Value write_die_results(const std::vector<DieResult>& results) {
  json::Value array = json::Value::array();
  for (const DieResult& die : results) {
    json::Value record = json::Value::object();
    record["result"] = die.result;
    record["active"] = die.active;
    record["discarded"] = die.discarded;
    record["rerolled"] = die.rerolled;
    record["exploded"] = die.exploded;
    record["success"] = die.success;
    record["failure"] = die.failure;
    record["count"] = die.count;
    array.push_back(std::move(record));
  }
  return array;
}

// Pool entries draw no dice, so they have no `rerolled` or `exploded` member, and `value` is a
// double because an entry's total may be fractional.
json::Value write_pool_results(const std::vector<PoolResult>& results) {
  json::Value array = json::Value::array();
  for (const PoolResult& result : results) {
    json::Value record = json::Value::object();
    record["value"] = result.value;
    record["active"] = result.active;
    record["discarded"] = result.discarded;
    record["success"] = result.success;
    record["failure"] = result.failure;
    record["count"] = result.count;
    array.push_back(std::move(record));
  }
  return array;
}

}  // namespace kestu::dice
