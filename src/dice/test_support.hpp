#pragma once
// Helpers for the dice engine's tests only: a scripted generator, a compact text of parse
// trees and die records, and a small evaluator that turns formulas into terms the way the
// live world's evaluator does (without roll data).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "dice/limits.hpp"
#include "dice/numbers.hpp"
#include "dice/parser.hpp"
#include "dice/render.hpp"
#include "dice/roll_data.hpp"
#include "dice/rolling.hpp"
#include "platform/try.hpp"

namespace kestu::dice::testing {

// Hands out the given words in order; running dry is a test failure.
struct ScriptedRng final : DiceRng {
  explicit ScriptedRng(std::vector<std::uint32_t> words) : words(std::move(words)) {}
  std::uint32_t next_u32() override {
    if (next >= words.size()) {
      ADD_FAILURE() << "the scripted generator ran out of words";
      return 0;
    }
    return words[next++];
  }
  std::vector<std::uint32_t> words;
  std::size_t next = 0;
};

// The word that makes roll_die show `face` (1-based) for any number of faces above it.
inline std::uint32_t word_for_face(std::int64_t face, DieKind kind = DieKind::standard) {
  switch (kind) {
    case DieKind::fate:
      return static_cast<std::uint32_t>(face + 1);
    case DieKind::coin:
      return static_cast<std::uint32_t>(face);
    case DieKind::standard:
      break;
  }
  return static_cast<std::uint32_t>(face - 1);
}

inline ScriptedRng faces_rng(const std::vector<std::int64_t>& faces, DieKind kind = DieKind::standard) {
  std::vector<std::uint32_t> words;
  for (auto face : faces) words.push_back(word_for_face(face, kind));
  return ScriptedRng(std::move(words));
}

// A parse tree as text: every node with its position after a colon.
inline std::string describe(const Expr& expr);

inline std::string describe_modifiers(const std::vector<Modifier>& modifiers) {
  std::string out;
  for (const Modifier& m : modifiers) {
    out += ' ';
    out += canonical_name(m.kind);
    if (m.comparison) out += comparison_text(*m.comparison);
    if (m.value) {
      if (auto* number = std::get_if<double>(&*m.value)) {
        out += shortest_decimal(*number);
      } else {
        out += "@" + std::get<std::string>(*m.value);
      }
    }
    out += fmt::format(":{}", m.position);
  }
  return out;
}

inline std::string describe(const Expr& expr) {
  std::string out = std::visit(
      [&](const auto& node) -> std::string {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Expr::Number>) {
          return fmt::format("{}:{}", shortest_decimal(node.value), expr.position);
        } else if constexpr (std::is_same_v<Node, Expr::DataPath>) {
          return fmt::format("@{}:{}", node.path, expr.position);
        } else if constexpr (std::is_same_v<Node, Expr::Dice>) {
          std::string faces;
          switch (node.faces.kind) {
            case DiceFaces::Kind::Sides:
              faces = describe(*node.faces.sides);
              break;
            case DiceFaces::Kind::Percent:
              faces = "%";
              break;
            case DiceFaces::Kind::Fudge:
              faces = "F";
              break;
            case DiceFaces::Kind::Coin:
              faces = "c";
              break;
          }
          return fmt::format("(d:{} {} {}{})", expr.position, node.count ? describe(*node.count) : "-", faces,
                             describe_modifiers(node.modifiers));
        } else if constexpr (std::is_same_v<Node, Expr::Binary>) {
          return fmt::format("({}:{} {} {})", binary_op_text(node.op), expr.position, describe(*node.lhs),
                             describe(*node.rhs));
        } else if constexpr (std::is_same_v<Node, Expr::Negate>) {
          return fmt::format("(neg:{} {})", expr.position, describe(*node.operand));
        } else if constexpr (std::is_same_v<Node, Expr::Group>) {
          return fmt::format("(group:{} {})", expr.position, describe(*node.inner));
        } else if constexpr (std::is_same_v<Node, Expr::Function>) {
          std::string out = fmt::format("({}:{}", function_name(node.function), expr.position);
          for (const Expr& arg : node.args) out += " " + describe(arg);
          return out + ")";
        } else {
          std::string out = fmt::format("(pool:{}", expr.position);
          for (const Expr& term : node.terms) out += " " + describe(term);
          return out + ";" + describe_modifiers(node.modifiers) + ")";
        }
      },
      expr.kind);
  if (expr.flavor) out += "[" + *expr.flavor + "]";
  return out;
}

// Die records as text: "~" before an inactive record; x exploded, r rerolled, d discarded,
// s success, f failure after it; "=count" when the count differs from the result.
template <class Record>
std::string describe_records(const std::vector<Record>& records) {
  std::string out;
  for (const Record& record : records) {
    double result;
    std::string flags;
    if constexpr (std::is_same_v<Record, DieResult>) {
      result = static_cast<double>(record.result);
      if (record.exploded) flags += 'x';
      if (record.rerolled) flags += 'r';
    } else {
      result = record.value;
    }
    if (record.discarded) flags += 'd';
    if (record.success) flags += 's';
    if (record.failure) flags += 'f';
    if (!out.empty()) out += ' ';
    if (!record.active) out += '~';
    out += format_number(result) + flags;
    if (record.count != result) out += "=" + format_number(record.count);
  }
  return out;
}

// Evaluates a parsed formula without roll data, as the live world's evaluator does.
inline std::expected<Term, RollError> evaluate(const Expr& expr, DiceRng& rng) {
  static const RollDataContext no_data{};
  return std::visit(
      [&](const auto& node) -> std::expected<Term, RollError> {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Expr::Number>) {
          return Term{Term::Number{node.value, std::nullopt, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::DataPath>) {
          auto found = TRY(resolve_data_reference(no_data, node.path, expr.position, 0));
          return Term{Term::Number{std::get<double>(found), node.path, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::Dice>) {
          DiceTerm dice;
          dice.flavor = expr.flavor;
          dice.number = 1;
          if (node.count) {
            Term count = TRY(evaluate(*node.count, rng));
            double value = term_total(count);
            if (!(value >= 0 && value <= max_dice_count && std::trunc(value) == value)) {
              return std::unexpected(RollError{roll_errors::InvalidDiceCount{value, expr.position, max_dice_count}});
            }
            dice.number = static_cast<std::uint32_t>(value);
            if (!std::holds_alternative<Expr::Number>(node.count->kind) || node.count->flavor) {
              dice.count_term = std::make_unique<Term>(std::move(count));
            }
          }
          switch (node.faces.kind) {
            case DiceFaces::Kind::Percent:
              dice.faces = 100;
              break;
            case DiceFaces::Kind::Fudge:
              dice.kind = DieKind::fate;
              dice.faces = 3;
              break;
            case DiceFaces::Kind::Coin:
              dice.kind = DieKind::coin;
              dice.faces = 2;
              break;
            case DiceFaces::Kind::Sides: {
              Term faces = TRY(evaluate(*node.faces.sides, rng));
              double value = term_total(faces);
              if (!(value >= 1 && value <= max_faces && std::trunc(value) == value)) {
                return std::unexpected(
                    RollError{roll_errors::InvalidFaces{value, node.faces.sides->position, max_faces}});
              }
              dice.faces = static_cast<std::uint32_t>(value);
              if (!std::holds_alternative<Expr::Number>(node.faces.sides->kind) || node.faces.sides->flavor) {
                dice.faces_term = std::make_unique<Term>(std::move(faces));
              }
            }
          }
          auto modifiers = TRY(check_modifiers(node.modifiers, no_data, true));
          auto rolled = TRY(evaluate_roll(rng, dice.kind, dice.number, dice.faces, modifiers));
          dice.results = std::move(rolled.results);
          dice.total = rolled.total;
          dice.modifiers = modifiers_text(modifiers);
          return Term{std::move(dice)};
        } else if constexpr (std::is_same_v<Node, Expr::Binary>) {
          Term lhs = TRY(evaluate(*node.lhs, rng));
          Term rhs = TRY(evaluate(*node.rhs, rng));
          double a = term_total(lhs), b = term_total(rhs), total = 0;
          switch (node.op) {
            case BinaryOp::add: total = a + b; break;
            case BinaryOp::sub: total = a - b; break;
            case BinaryOp::mul: total = a * b; break;
            case BinaryOp::div:
            case BinaryOp::rem:
              if (b == 0) return std::unexpected(RollError{roll_errors::DivisionByZero{expr.position}});
              total = node.op == BinaryOp::div ? a / b : std::fmod(a, b);
          }
          return Term{Term::Binary{node.op, std::make_unique<Term>(std::move(lhs)), std::make_unique<Term>(std::move(rhs)), total}};
        } else if constexpr (std::is_same_v<Node, Expr::Negate>) {
          Term operand = TRY(evaluate(*node.operand, rng));
          double total = -term_total(operand);
          return Term{Term::Negate{std::make_unique<Term>(std::move(operand)), total}};
        } else if constexpr (std::is_same_v<Node, Expr::Group>) {
          Term inner = TRY(evaluate(*node.inner, rng));
          double total = term_total(inner);
          return Term{Term::Group{std::make_unique<Term>(std::move(inner)), total, std::nullopt, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::Function>) {
          std::vector<Term> args;
          std::vector<double> values;
          for (const Expr& arg : node.args) {
            args.push_back(TRY(evaluate(arg, rng)));
            values.push_back(term_total(args.back()));
          }
          double total = apply_dice_function(node.function, values);
          if (!std::isfinite(total)) return std::unexpected(RollError{roll_errors::NotFinite{expr.position}});
          return Term{Term::Function{node.function, std::move(args), total, expr.flavor}};
        } else {
          PoolTerm pool;
          pool.flavor = expr.flavor;
          std::vector<double> values;
          for (const Expr& item : node.terms) {
            pool.terms.push_back(TRY(evaluate(item, rng)));
            values.push_back(term_total(pool.terms.back()));
          }
          auto modifiers = TRY(check_modifiers(node.modifiers, no_data, false));
          auto rolled = TRY(roll_results(values, modifiers));
          pool.results = std::move(rolled.results);
          pool.total = rolled.total;
          pool.modifiers = modifiers_text(modifiers);
          return Term{std::move(pool)};
        }
      },
      expr.kind);
}

// Parses and evaluates; a failure of either becomes its error text.
inline std::expected<Term, std::string> roll_formula(std::string_view formula, DiceRng& rng) {
  auto parsed = parse_formula(formula);
  if (!parsed) return std::unexpected(roll_error_text(parsed.error()));
  auto term = evaluate(parsed->expr, rng);
  if (!term) return std::unexpected(roll_error_text(term.error()));
  return std::move(*term);
}

}  // namespace kestu::dice::testing
