/*
 * Walks a parsed formula tree recursively and builds a matching tree of terms that carry their
 * totals and die results. roll_formula parses the text and hands the root to evaluate, which has
 * evaluate_node build one term and then passes it through check_finite. evaluate_node in turn
 * calls evaluate for each operand, so the finite check covers every subterm, not just the root.
 * All rolls draw from the one DiceRng passed down by reference, so the order of evaluation decides
 * which draw lands where. Errors travel up as RollError and become text only in roll_formula.
 */
#pragma once
// For the dice engine's tests and benchmarks only: a small evaluator that turns a parsed
// formula into terms the way the live world's evaluator does for a roll without roll data.

#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dice/limits.hpp"
#include "dice/parser.hpp"
#include "dice/render.hpp"
#include "dice/roll_data.hpp"
#include "dice/rolling.hpp"
#include "platform/try.hpp"

namespace kestu::dice::testing {

// Declared ahead because evaluate_node and evaluate call each other.
inline std::expected<Term, RollError> evaluate(const Expr& expr, DiceRng& rng);

// One node, its operands evaluated through `evaluate`.
inline std::expected<Term, RollError> evaluate_node(const Expr& expr, DiceRng& rng) {
  // One empty instance serves every call; it is const, so no evaluation can leave data behind for
  // the next.
  static const RollData no_data{};
  return std::visit(
      [&](const auto& node) -> std::expected<Term, RollError> {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Expr::Number>) {
          return Term{Term::Number{node.value, std::nullopt, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::DataPath>) {
          auto found = TRY(resolve_data_reference(no_data, node.path, expr.position, 0));
          return Term{Term::Number{std::get<double>(found), node.path, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::Dice>) {
          // The count is evaluated first, then the faces, then the dice are rolled. With draws 3,
          // 2, 5, 1 the formula (1d4)d6 takes 3 as its count and rolls 2, 5, 1.
          DiceTerm dice;
          dice.flavor = expr.flavor;
          // Stands when the formula gives no count, so d6 rolls as 1d6.
          dice.number = 1;
          if (node.count) {
            Term count = TRY(evaluate(*node.count, rng));
            double value = term_total(count);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too. Zero passes (0d6 rolls nothing), 2.5 does not. The check must precede the cast
            // below, since converting an out-of-range double to an integer is undefined.
            if (!(value >= 0 && value <= max_dice_count && std::trunc(value) == value)) {
              return std::unexpected(RollError{roll_errors::InvalidDiceCount{value, expr.position, max_dice_count}});
            }
            dice.number = static_cast<std::uint32_t>(value);
            // A plain number such as the 4 in 4d6 is fully described by dice.number. Anything
            // else, or a number with a flavor, keeps its term so that rendering can show where the
            // count came from.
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
              // Same NaN-proof form as for the count, but the lower bound is 1, so d0 is an error
              // while 0d6 is not.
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
          // Checked before this term's own dice are rolled, though dice inside the count or faces
          // have already been drawn by now.
          auto modifiers = TRY(check_modifiers(node.modifiers, no_data, true));
          auto rolled = TRY(evaluate_roll(rng, dice.kind, dice.number, dice.faces, modifiers));
          dice.results = std::move(rolled.results);
          dice.total = rolled.total;
          // Made from the checked modifiers and not from the source text, so 4d6k3 is stored as
          // kh3.
          dice.modifiers = modifiers_text(modifiers);
          return Term{std::move(dice)};
        } else if constexpr (std::is_same_v<Node, Expr::Binary>) {
          // Separate statements fix the draw order: the left side rolls before the right.
          Term lhs = TRY(evaluate(*node.lhs, rng));
          Term rhs = TRY(evaluate(*node.rhs, rng));
          double a = term_total(lhs), b = term_total(rhs), total = 0;
          switch (node.op) {
            case BinaryOp::add: total = a + b; break;
            case BinaryOp::sub: total = a - b; break;
            case BinaryOp::mul: total = a * b; break;
            case BinaryOp::div:
            case BinaryOp::rem:
              // Covers both division and remainder, and -0.0 as well, since it compares equal to
              // 0.
              if (b == 0) return std::unexpected(RollError{roll_errors::DivisionByZero{expr.position}});
              // fmod takes the sign of the dividend: -7 % 4 gives -3, not 1.
              total = node.op == BinaryOp::div ? a / b : std::fmod(a, b);
          }
          // The operands are moved from here, so their totals had to be read beforehand.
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
            // Keeps values parallel to args, one total per argument in written order.
            values.push_back(term_total(args.back()));
          }
          // May yield NaN, as sqrt(-1) does; evaluate passes the finished term to check_finite.
          double total = apply_dice_function(node.function, values);
          return Term{Term::Function{node.function, std::move(args), total, expr.flavor}};
        } else {
          // Every node type not named above lands here, so a new one needs its own branch before
          // this.
          PoolTerm pool;
          pool.flavor = expr.flavor;
          std::vector<double> values;
          for (const Expr& item : node.terms) {
            pool.terms.push_back(TRY(evaluate(item, rng)));
            values.push_back(term_total(pool.terms.back()));
          }
          auto modifiers = TRY(check_modifiers(node.modifiers, no_data, false));
          // Takes no rng: a pool's modifiers work on the totals its items already rolled, as in
          // {1d20, 1d20}kh with 14 and 7, where 7 is dropped.
          auto rolled = TRY(roll_results(values, modifiers));
          pool.results = std::move(rolled.results);
          pool.total = rolled.total;
          pool.modifiers = modifiers_text(modifiers);
          return Term{std::move(pool)};
        }
      },
      expr.kind);
}

// Evaluates a parsed formula without roll data, as the live world's evaluator does.
inline std::expected<Term, RollError> evaluate(const Expr& expr, DiceRng& rng) {
  Term term = TRY(evaluate_node(expr, rng));
  // Runs as each node completes, so an inner term is checked before its parent uses it, and with
  // its own position.
  TRY(check_finite(term, expr.position));
  return term;
}

// Parses and evaluates; a failure of either becomes its error text.
inline std::expected<Term, std::string> roll_formula(std::string_view formula, DiceRng& rng) {
  auto parsed = parse_formula(formula);
  if (!parsed) return std::unexpected(roll_error_text(parsed.error()));
  auto term = evaluate(parsed->expr, rng);
  if (!term) return std::unexpected(roll_error_text(term.error()));
  // The two expected types differ in their error, so the term is moved out and wrapped anew.
  return std::move(*term);
}

}  // namespace kestu::dice::testing
