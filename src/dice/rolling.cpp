/*
 * Rolls dice, applies modifiers to dice or pools, and resolves `@path` references. check_modifiers
 * turns parsed modifiers into resolved ones with plain numeric targets; evaluate_roll and
 * roll_results take those, build a list of records and pass it through apply_modifiers, which
 * changes the records in modifier order and adds up the total. Dice and pools share that path, but
 * a pool brings no generator, so modifiers that roll are refused for it. Failures travel back as
 * RollError values, mostly through TRY, which returns early.
 */
#include "dice/rolling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "dice/limits.hpp"
#include "dice/parser.hpp"
#include "dice/roll_data.hpp"
#include "platform/try.hpp"

namespace kestu::dice {

namespace {

// A die or pool entry while the modifiers run; results stay floats until handed out.
struct Record {
  // The face that comparisons and sorting read, while `count` is what the total adds up. They part
  // when a modifier counts hits: a 5 that meets `cs` keeps result 5 but counts 1.
  double result = 0;
  double count = 0;
  // Dropped and rerolled dice are switched off, not erased: they remain in the results handed out,
  // but later modifiers and the total pass over them.
  bool active = true;
  bool discarded = false;
  bool rerolled = false;
  // An exploded die stays active and still counts, so this flag is what stops a later `x` or `xo`
  // from exploding it again.
  bool exploded = false;
  bool success = false;
  bool failure = false;
};

Record fresh_record(double face) { return Record{face, face}; }

struct FaceRange {
  double lowest;
  double highest;
};

// `faces` matters for standard dice alone. The range must agree with what roll_face can produce,
// since modifier_target takes its default targets from here.
FaceRange face_range(DieKind kind, std::uint32_t faces) {
  switch (kind) {
    case DieKind::fate:
      return {-1, 1};
    case DieKind::coin:
      return {0, 1};
    case DieKind::standard:
      break;
  }
  return {1, static_cast<double>(faces)};
}

// Shifts the 1-based result of roll_die into the range of the kind: a fate die rolls 1 to 3 and
// subtracts 2, giving -1 to 1.
double roll_face(DiceRng& rng, DieKind kind, std::uint32_t faces) {
  switch (kind) {
    case DieKind::fate:
      return static_cast<double>(roll_die(rng, 3)) - 2;
    case DieKind::coin:
      return static_cast<double>(roll_die(rng, 2)) - 1;
    case DieKind::standard:
      break;
  }
  return roll_die(rng, faces);
}

// A NaN on either side matches under none of the comparisons.
bool matches(double result, const ModifierTarget& target) {
  switch (target.comparison) {
    case Comparison::eq:
      return result == target.value;
    case Comparison::lt:
      return result < target.value;
    case Comparison::gt:
      return result > target.value;
    case Comparison::le:
      return result <= target.value;
    case Comparison::ge:
      return result >= target.value;
  }
  return false;
}

// The key that sorts doubles by the IEEE 754 total order (-0 before +0).
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative number the shifts give a mask of all bits but the sign, and flipping those
  // makes larger magnitudes sort lower. For a positive number the mask is 0 and the bits stay as
  // they are.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::uint64_t keep_drop_amount(const ResolvedModifier& modifier) {
  if (!modifier.target) return 1;
  double amount = *modifier.target;
  // Written as a negation so that NaN also gives 0.
  if (!(amount > 0)) return 0;
  // Converting 2^64 or more to a 64-bit integer is undefined, so such amounts are capped first.
  if (amount >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(amount);
}

// Sorts indices rather than records, so the dice stay in rolled order. With results 4, 1, 6, 1 and
// `kh` 2, the order is 1, 3, 0, 2 and the first n - k = 2 entries go, which are the two ones. Dice
// already inactive are left out of both the sorting and n.
void keep_or_drop(std::vector<Record>& records, const ResolvedModifier& modifier) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].active) order.push_back(i);
  }
  // The stable sort keeps equal results in rolled order, so ties are settled the same way each
  // time: `kh` and `dl` drop the earlier die, `kl` and `dh` the later.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(records[a].result) < total_order_key(records[b].result);
  });
  std::size_t n = order.size();
  // Capping at n keeps `n - k` from wrapping below zero when more dice are named than are active.
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(keep_drop_amount(modifier), n));
  std::size_t drop_from = 0;
  std::size_t drop_to = 0;
  switch (modifier.kind) {
    case ModifierKind::kh:  // the n - k lowest go
      drop_to = n - k;
      break;
    case ModifierKind::kl:  // the n - k highest go
      drop_from = k;
      drop_to = n;
      break;
    case ModifierKind::dl:
      drop_to = k;
      break;
    default:  // dh
      drop_from = n - k;
      drop_to = n;
      break;
  }
  for (std::size_t i = drop_from; i < drop_to; ++i) {
    Record& record = records[order[i]];
    record.active = false;
    record.discarded = true;
  }
}

// Builds a new list so that each replacement lands right behind the die it replaces. With target 1
// and dice 1, 4, a first reroll of 1 gives 1 (off), 1, 4; plain `r` stops there, while `rr` goes
// on rolling.
void reroll(std::vector<Record>& records, bool until_clear, const ModifierTarget& target, DiceRng& rng,
            DieKind kind, std::uint32_t faces) {
  // One budget for the whole modifier, not for each die. It ends `rr` even when the target matches
  // all faces, and once it is spent the remaining matching dice stay as rolled.
  unsigned budget = reroll_budget;
  std::vector<Record> rebuilt;
  rebuilt.reserve(records.size() + 1);
  for (const Record& record : records) {
    if (!record.active || record.rerolled || !matches(record.result, target) || budget == 0) {
      rebuilt.push_back(record);
      continue;
    }
    Record replaced = record;
    replaced.active = false;
    replaced.rerolled = true;
    rebuilt.push_back(replaced);
    Record fresh = fresh_record(roll_face(rng, kind, faces));
    --budget;
    if (until_clear) {
      while (matches(fresh.result, target) && budget > 0) {
        fresh.active = false;
        fresh.rerolled = true;
        rebuilt.push_back(fresh);
        fresh = fresh_record(roll_face(rng, kind, faces));
        --budget;
      }
    }
    // The last roll stays active whether it cleared the target or the budget ran out, so a
    // rerolled die always leaves one that counts.
    rebuilt.push_back(fresh);
  }
  records = std::move(rebuilt);
}

void explode(std::vector<Record>& records, bool chain, const ModifierTarget& target, DiceRng& rng, DieKind kind,
             std::uint32_t faces) {
  // Shared by all the dice of this modifier; without it a target that matches all faces would keep
  // `x` rolling forever.
  unsigned budget = explode_budget;
  std::vector<Record> rebuilt;
  rebuilt.reserve(records.size() + 1);
  for (const Record& original : records) {
    Record record = original;
    // With x each added die is examined at once, so a chain stays behind the die that started it.
    for (;;) {
      // A die that does not match, or meets an empty budget, is kept without the exploded mark and
      // ends its chain.
      if (!(record.active && !record.exploded && matches(record.result, target) && budget > 0)) {
        rebuilt.push_back(record);
        break;
      }
      record.exploded = true;
      rebuilt.push_back(record);
      record = fresh_record(roll_face(rng, kind, faces));
      --budget;
      // `xo` adds one die and does not examine it, so a maximum on the added die rolls nothing
      // more.
      if (!chain) {
        rebuilt.push_back(record);
        break;
      }
    }
  }
  records = std::move(rebuilt);
}

// fmod keeps the sign of its input, so -3 gives -1, which is lifted to 1 and is not even. A
// fraction such as 2.5 is not even either, and therefore counts as a hit for `odd`.
bool is_even(double result) {
  double remainder = std::fmod(result, 2.0);
  if (remainder < 0) remainder += 2;
  return remainder == 0;
}

// Applies the modifiers in order; `kind` is empty for a pool, which rolls nothing.
std::expected<double, RollError> apply_modifiers(std::vector<Record>& records,
                                                 std::span<const ResolvedModifier> modifiers, DiceRng* rng,
                                                 std::optional<DieKind> kind, std::uint32_t faces) {
  // Margins work on the finished total, so they are collected here and applied after the loop,
  // wherever `ms` stands among the modifiers.
  std::vector<ModifierTarget> margins;
  for (const ResolvedModifier& modifier : modifiers) {
    std::string_view name = canonical_name(modifier.kind);
    switch (modifier.kind) {
      case ModifierKind::r:
      case ModifierKind::rr:
      case ModifierKind::x:
      case ModifierKind::xo: {
        if (!kind || !rng) {
          return std::unexpected(
              invalid_modifier_error(fmt::format("`{}` cannot be used on a dice pool", name), modifier.position));
        }
        ModifierTarget target = TRY(modifier_target(modifier, kind, faces));
        if (modifier.kind == ModifierKind::r || modifier.kind == ModifierKind::rr) {
          reroll(records, modifier.kind == ModifierKind::rr, target, *rng, *kind, faces);
        } else {
          explode(records, modifier.kind == ModifierKind::x, target, *rng, *kind, faces);
        }
        break;
      }
      case ModifierKind::kh:
      case ModifierKind::kl:
      case ModifierKind::dl:
      case ModifierKind::dh:
        keep_or_drop(records, modifier);
        break;
      case ModifierKind::min:
      case ModifierKind::max: {
        if (!modifier.target) {
          return std::unexpected(invalid_modifier_error(fmt::format("`{}` requires a value", name), modifier.position));
        }
        double bound = *modifier.target;
        for (Record& record : records) {
          if (!record.active) continue;
          bool beyond = modifier.kind == ModifierKind::min ? record.result < bound : record.result > bound;
          // Replaces the count too, so a die moved to the bound adds the bound even if an earlier
          // modifier had set its count to 0 or 1.
          if (beyond) record.result = record.count = bound;
        }
        break;
      }
      case ModifierKind::even:
      case ModifierKind::odd:
        for (Record& record : records) {
          if (!record.active) continue;
          bool hit = is_even(record.result) == (modifier.kind == ModifierKind::even);
          if (hit) record.success = true;
          // Misses drop to 0, which turns the total into the number of hits instead of the sum of
          // faces.
          record.count = hit ? 1 : 0;
        }
        break;
      case ModifierKind::cs:
      case ModifierKind::cf: {
        ModifierTarget target = TRY(modifier_target(modifier, kind, faces));
        for (Record& record : records) {
          if (!record.active) continue;
          bool hit = matches(record.result, target);
          // Success and failure are separate flags and a die can carry both, but `count` is
          // overwritten each time, so the later modifier decides what the die adds.
          if (hit) (modifier.kind == ModifierKind::cs ? record.success : record.failure) = true;
          record.count = hit ? 1 : 0;
        }
        break;
      }
      case ModifierKind::df:
      case ModifierKind::sf: {
        ModifierTarget target = TRY(modifier_target(modifier, kind, faces));
        for (Record& record : records) {
          // Dice that do not match keep their count, so these can follow `cs`. With 6, 1, 3, `cs`
          // at least 5 counts 1, 0, 0; `df` at most 1 then makes it 1, -1, 0, a total of 0.
          if (!record.active || !matches(record.result, target)) continue;
          record.success = false;
          record.failure = true;
          record.count = modifier.kind == ModifierKind::df ? -1 : -record.result;
        }
        break;
      }
      case ModifierKind::ms:
        margins.push_back(TRY(modifier_target(modifier, kind, faces)));
        break;
    }
  }

  double total = 0;
  for (const Record& record : records) {
    if (record.active) total += record.count;
  }
  // Each margin works on the outcome of the one before. A total of 17 against 15 gives 2 for "at
  // least" and -2 for "at most"; a positive margin means the target was beaten in its own
  // direction.
  for (const ModifierTarget& margin : margins) {
    bool below = margin.comparison == Comparison::lt || margin.comparison == Comparison::le;
    total = below ? margin.value - total : total - margin.value;
  }
  return total;
}

// Truncates toward zero, saturating at the ends of the range; NaN becomes 0.
std::int64_t to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double and is the first value past the range. Converting it would be
  // undefined, so it is caught before the cast.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Plain `word % faces` would favour low faces, so words past the last full multiple are drawn
// again. For 6 faces the limit is 4294967292 and the four words from there up are rejected; word 7
// gives face 2. `faces` must not be 0, and one roll may use several words.
std::uint32_t roll_die(DiceRng& rng, std::uint32_t faces) {
  constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t limit = largest - (largest % faces);
  for (;;) {
    std::uint32_t word = rng.next_u32();
    if (word < limit) return word % faces + 1;
  }
}

// Rolls all the starting dice before any modifier runs, so a generator with the same state and the
// same arguments gives the same roll. Rerolls and explosions can make the result list longer than
// `count`.
std::expected<RolledDice, RollError> evaluate_roll(DiceRng& rng, DieKind kind, std::uint32_t count,
                                                   std::uint32_t faces,
                                                   std::span<const ResolvedModifier> modifiers) {
  std::vector<Record> records;
  records.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) records.push_back(fresh_record(roll_face(rng, kind, faces)));
  double total = TRY(apply_modifiers(records, modifiers, &rng, kind, faces));

  RolledDice rolled{{}, total};
  rolled.results.reserve(records.size());
  for (const Record& record : records) {
    // The face becomes an integer here, while `count` stays a double.
    rolled.results.push_back(DieResult{to_i64(record.result), record.count, record.active, record.discarded,
                                       record.rerolled, record.exploded, record.success, record.failure});
  }
  return rolled;
}

std::expected<RolledPool, RollError> roll_results(std::span<const double> values,
                                                  std::span<const ResolvedModifier> modifiers) {
  std::vector<Record> records;
  records.reserve(values.size());
  for (double value : values) records.push_back(fresh_record(value));
  // The null generator and empty kind mark this as a pool. The 0 faces are not read, because
  // modifier_target returns before asking for a face range when there is no kind.
  double total = TRY(apply_modifiers(records, modifiers, nullptr, std::nullopt, 0));

  RolledPool rolled{{}, total};
  rolled.results.reserve(records.size());
  for (const Record& record : records) {
    rolled.results.push_back(
        PoolResult{record.result, record.count, record.active, record.discarded, record.success, record.failure});
  }
  return rolled;
}

// An explicit comparison wins over the default for the kind: a bare 5 means at least 5 for `cs`
// and `ms`, at most 5 for `cf`, `df` and `sf`, and exactly 5 for the rest.
std::expected<ModifierTarget, RollError> modifier_target(const ResolvedModifier& modifier,
                                                         std::optional<DieKind> kind, std::uint32_t faces) {
  if (modifier.target) {
    Comparison comparison = Comparison::eq;
    switch (modifier.kind) {
      case ModifierKind::cs:
      case ModifierKind::ms:
        comparison = Comparison::ge;
        break;
      case ModifierKind::cf:
      case ModifierKind::df:
      case ModifierKind::sf:
        comparison = Comparison::le;
        break;
      default:
        break;
    }
    return ModifierTarget{modifier.comparison.value_or(comparison), *modifier.target};
  }
  auto needs_target = [&] {
    return std::unexpected(invalid_modifier_error(
        fmt::format("`{}` requires a target here", canonical_name(modifier.kind)), modifier.position));
  };
  // Default targets come from the die's range. A pool has no such range, and a margin needs a
  // number to measure from even for dice.
  if (!kind || modifier.kind == ModifierKind::ms) return needs_target();
  // On a standard die with 6 faces, `x` falls back to exactly 6, `cs` to at least 6, `cf` to at
  // most 1 and `r` to exactly 1.
  FaceRange range = face_range(*kind, faces);
  switch (modifier.kind) {
    case ModifierKind::x:
    case ModifierKind::xo:
      return ModifierTarget{Comparison::eq, range.highest};
    case ModifierKind::cs:
      return ModifierTarget{Comparison::ge, range.highest};
    case ModifierKind::cf:
    case ModifierKind::df:
    case ModifierKind::sf:
      return ModifierTarget{Comparison::le, range.lowest};
    default:  // r and rr; keep, drop, min, max, even and odd never ask
      return ModifierTarget{Comparison::eq, range.lowest};
  }
}

// Replaces `@path` values by numbers and checks amounts before anything is rolled. Order is kept,
// since apply_modifiers depends on it, and the first bad modifier ends the work with its own
// position.
std::expected<std::vector<ResolvedModifier>, RollError> check_modifiers(std::span<const Modifier> modifiers,
                                                                        const RollData& context,
                                                                        bool for_dice) {
  std::vector<ResolvedModifier> resolved;
  resolved.reserve(modifiers.size());
  for (const Modifier& modifier : modifiers) {
    std::optional<double> target;
    if (modifier.value) {
      if (const double* number = std::get_if<double>(&*modifier.value)) {
        target = *number;
      } else {
        const std::string& path = std::get<std::string>(*modifier.value);
        DataValue found = lookup_roll_data(context.data, path);
        if (auto* value = std::get_if<DataValue::Number>(&found.kind)) {
          target = value->value;
        } else if (std::holds_alternative<DataValue::Missing>(found.kind)) {
          if (!context.missing_counts_as_zero) {
            return std::unexpected(RollError{roll_errors::MissingData{path, modifier.position}});
          }
          target = 0.0;
        } else {
          // Formula text lands here as well: a modifier value has to be a number already and is
          // not parsed or rolled.
          return std::unexpected(RollError{roll_errors::UnusableData{path, modifier.position}});
        }
      }
    }

    std::string_view name = canonical_name(modifier.kind);
    // The finite test is needed because truncating infinity gives infinity again, which would pass
    // as whole.
    bool whole = target && std::isfinite(*target) && std::trunc(*target) == *target;
    switch (modifier.kind) {
      case ModifierKind::kh:
      case ModifierKind::kl:
      case ModifierKind::dl:
      case ModifierKind::dh:
        // A missing amount is allowed and later means 1.
        if (target && !(whole && *target >= 0)) {
          return std::unexpected(invalid_modifier_error(
              fmt::format("`{}` amount must be a non-negative integer", name), modifier.position));
        }
        break;
      case ModifierKind::min:
      case ModifierKind::max:
        // Dice results are handed out as integers, so their bounds must be whole; a pool may use
        // 2.5.
        if (for_dice && target && !whole) {
          return std::unexpected(invalid_modifier_error(
              fmt::format("`{}` value must be an integer for dice", name), modifier.position));
        }
        break;
      default:
        break;
    }
    resolved.push_back(ResolvedModifier{modifier.kind, modifier.comparison, target, modifier.position});
  }
  return resolved;
}

// Numbers are returned at any depth; the limit concerns formulas alone. This function compares
// `depth` but does not raise it, so a caller that evaluates the returned expression has to count
// the levels.
std::expected<DataReference, RollError> resolve_data_reference(const RollData& context,
                                                               std::string_view path, std::uint32_t position,
                                                               unsigned depth) {
  DataValue found = lookup_roll_data(context.data, path);
  if (auto* number = std::get_if<DataValue::Number>(&found.kind)) return DataReference{number->value};
  if (auto* formula = std::get_if<DataValue::Formula>(&found.kind)) {
    // Tested before parsing, so text nested too deep is reported as such even when it is also
    // malformed.
    if (depth > max_data_formula_depth) {
      return std::unexpected(RollError{roll_errors::DataTooDeep{std::string(path), position}});
    }
    auto parsed = parse_expr(formula->text);
    if (!parsed) return std::unexpected(invalid_data_formula_error(std::string(path), position, std::move(parsed).error()));
    return DataReference{std::move(*parsed)};
  }
  if (std::holds_alternative<DataValue::Missing>(found.kind)) {
    if (context.missing_counts_as_zero) return DataReference{0.0};
    return std::unexpected(RollError{roll_errors::MissingData{std::string(path), position}});
  }
  return std::unexpected(RollError{roll_errors::UnusableData{std::string(path), position}});
}

// Rejects a term whose total is infinite or NaN, reporting the position given by the caller.
std::expected<void, RollError> check_finite(const Term& term, std::uint32_t position) {
  if (std::isfinite(term_total(term))) return {};
  return std::unexpected(RollError{roll_errors::NotFinite{position}});
}

}  // namespace kestu::dice
