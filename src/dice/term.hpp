#pragma once
// The evaluated form of a formula: a tree of `Term`s with totals and die records, which the
// renderers turn into texts and `write_dice_term` into the JSON a roll carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dice/expr.hpp"
#include "json/json.hpp"

namespace kestu::dice {

enum class DieKind : std::uint8_t { standard, fate, coin };

struct DieResult {
  std::int64_t result = 0;
  double count = 0;  // what the die adds to the total while it is active
  bool active = true;
  bool discarded = false;
  bool rerolled = false;
  bool exploded = false;
  bool success = false;
  bool failure = false;
};

struct PoolResult {
  double value = 0;
  double count = 0;
  bool active = true;
  bool discarded = false;
  bool success = false;
  bool failure = false;
};

struct Term;

struct DiceTerm {
  std::uint32_t number = 0;  // dice rolled before modifiers added any
  std::uint32_t faces = 0;
  DieKind kind = DieKind::standard;
  std::unique_ptr<Term> count_term;  // kept when the count was not a plain number
  std::unique_ptr<Term> faces_term;  // kept when the faces were a group or a roll data path
  std::string modifiers;             // modifiers_text of the resolved modifiers
  std::optional<std::string> flavor;
  std::vector<DieResult> results;
  double total = 0;
};

struct PoolTerm {
  std::vector<Term> terms;
  std::string modifiers;
  std::optional<std::string> flavor;
  std::vector<PoolResult> results;
  double total = 0;
};

struct Term {
  struct Number {
    double value;
    std::optional<std::string> data_path;  // when the number came from roll data
    std::optional<std::string> flavor;
  };
  struct Binary {
    BinaryOp op;
    std::unique_ptr<Term> lhs;
    std::unique_ptr<Term> rhs;
    double total;
  };
  struct Negate {
    std::unique_ptr<Term> term;
    double total;
  };
  struct Group {
    std::unique_ptr<Term> term;
    double total;
    std::optional<std::string> data_path;  // when the group is a formula from roll data
    std::optional<std::string> flavor;
  };
  struct Function {
    DiceFunction function;
    std::vector<Term> args;
    double total;
    std::optional<std::string> flavor;
  };

  std::variant<Number, DiceTerm, PoolTerm, Binary, Negate, Group, Function> kind;
};

// A term's total (a number's value).
double term_total(const Term& term);

// The JSON object of a term, nested terms included; members come out in name order.
json::Value write_dice_term(const Term& term);

// The "results" member of a dice term's and of a pool term's JSON.
json::Value write_die_results(const std::vector<DieResult>& results);
json::Value write_pool_results(const std::vector<PoolResult>& results);

}  // namespace kestu::dice
