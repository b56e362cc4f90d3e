#pragma once
// Rolling dice with a caller-supplied generator and applying modifiers in written order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "dice/expr.hpp"
#include "dice/roll_error.hpp"
#include "dice/term.hpp"
#include "json/json.hpp"

namespace kestu::dice {

// Where every die comes from: uniformly distributed 32-bit words.
struct DiceRng {
  virtual ~DiceRng() = default;
  virtual std::uint32_t next_u32() = 0;
};

// A modifier with its target looked up and checked.
struct ResolvedModifier {
  ModifierKind kind = ModifierKind::r;
  std::optional<Comparison> comparison;
  std::optional<double> target;
  std::uint32_t position = 0;
};

// The roll data `@path` references are looked up in.
struct RollData {
  json::Value data;
  bool missing_counts_as_zero = false;
};

struct RolledDice {
  std::vector<DieResult> results;
  double total = 0;
};

struct RolledPool {
  std::vector<PoolResult> results;
  double total = 0;
};

// One die of n faces (n >= 1): words in the uneven top zone are drawn again.
std::uint32_t roll_die(DiceRng& rng, std::uint32_t faces);

// Every number and total of a roll must be finite: a literal beyond the double range or an
// operation that overflows refuses the roll at the node where it appeared. The evaluator
// calls it on each term it builds.
std::expected<void, RollError> check_finite(const Term& term, std::uint32_t position);

// Rolls `count` dice (faces counts for standard dice only) and applies the modifiers.
std::expected<RolledDice, RollError> evaluate_roll(DiceRng& rng, DieKind kind, std::uint32_t count,
                                                   std::uint32_t faces,
                                                   std::span<const ResolvedModifier> modifiers);

// Applies a pool's modifiers to its entries' values; draws nothing.
std::expected<RolledPool, RollError> roll_results(std::span<const double> values,
                                                  std::span<const ResolvedModifier> modifiers);

// Looks up roll data targets and validates amounts and values, in order, before any die is
// rolled. `for_dice` is false for a pool.
std::expected<std::vector<ResolvedModifier>, RollError> check_modifiers(std::span<const Modifier> modifiers,
                                                                        const RollData& context,
                                                                        bool for_dice);

struct ModifierTarget {
  Comparison comparison = Comparison::eq;
  double value = 0;
};

// What a modifier tests against; `kind` is empty for a pool.
std::expected<ModifierTarget, RollError> modifier_target(const ResolvedModifier& modifier,
                                                         std::optional<DieKind> kind, std::uint32_t faces);

// A roll data reference in a formula: a number, or a formula to evaluate in its place at
// `depth + 1`. `depth` counts the formulas from roll data the reference stands in.
using DataReference = std::variant<double, Expr>;
std::expected<DataReference, RollError> resolve_data_reference(const RollData& context,
                                                               std::string_view path, std::uint32_t position,
                                                               unsigned depth);

}  // namespace kestu::dice
