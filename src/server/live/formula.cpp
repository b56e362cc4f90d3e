/*
 * Walks a parsed expression tree and builds a matching tree of terms, each carrying its total, so
 * the result can be shown step by step. evaluate is the way into every node: it has evaluate_node
 * dispatch on the kind of node and then checks the total, while dice, pools and data references
 * have methods of their own that call evaluate again for their children. One Evaluation lives for
 * the whole roll and holds the counters that bound it. The first error ends the roll, passed up
 * through TRY.
 */
#include "server/live/formula.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dice/limits.hpp"
#include "dice/render.hpp"
#include "dice/roll_data.hpp"
#include "platform/try.hpp"

namespace kestu::server {

namespace {

using dice::Expr;
using dice::RollError;
using dice::Term;
using TermResult = std::expected<Term, RollError>;

// What one roll may still spend, shared by the formula and every formula from its roll data.
struct Evaluation {
  dice::DiceRng& rng;
  const dice::RollData& data;
  // Starts at the length of the main formula, so roll data gets only what that leaves of the
  // bound. Unlike depth it never goes down.
  std::size_t formula_bytes = 0;  // of every formula text read so far
  std::uint64_t dice_records = 0;  // die and pool records made so far
  unsigned depth = 0;              // formulas from roll data the current node stands in

  TermResult evaluate(const Expr& expr, unsigned level);
  TermResult evaluate_node(const Expr& expr, unsigned level);
  TermResult reference(const Expr& expr, const std::string& path, unsigned level);
  TermResult dice_node(const Expr& expr, const Expr::Dice& node, unsigned level);
  TermResult pool_node(const Expr& expr, const Expr::Pool& node, unsigned level);

  // Adds first and then compares, so reaching the bound exactly is allowed and one more record is
  // an error.
  std::expected<void, RollError> count_records(std::size_t records, std::uint32_t position) {
    dice_records += records;
    if (dice_records > dice::max_dice_records_per_roll) {
      return std::unexpected(
          dice::syntax_error(fmt::format("formula may roll more than {} dice", dice::max_dice_records_per_roll), position));
    }
    return {};
  }
};

// The term JSON of a roll is stored inside chat messages and the ops log: `level` is the
// depth its node's object lands at, and `below` the levels the node itself adds under it.
std::expected<void, RollError> check_level(unsigned level, unsigned below, std::uint32_t position) {
  // With the bound at 96, a dice node at level 94 still fits, as its results array and records
  // take 95 and 96; at level 95 it is refused.
  if (level + below > dice::max_term_json_depth) {
    return std::unexpected(dice::syntax_error(
        fmt::format("formula is too complex: its result would nest more than {} levels", dice::max_term_json_depth),
        position));
  }
  return {};
}

// A plain number without a flavor says nothing the count or faces do not already show: "2d6"
// stores no count term, "(1+1)d6" does.
bool keeps_breakdown(const Expr& expr) {
  return !std::holds_alternative<Expr::Number>(expr.kind) || expr.flavor.has_value();
}

// Makes the later casts to uint32_t well defined: a NaN fails the comparisons, and fractions and
// values out of range are refused. A negative zero passes as 0.
bool is_whole_in(double value, double low, double high) {
  return value >= low && value <= high && std::trunc(value) == value;
}

// Checking each node, not just the root, reports a NaN or infinity at the innermost place it
// arises, and means parents compute only with finite operands.
TermResult Evaluation::evaluate(const Expr& expr, unsigned level) {
  Term term = TRY(evaluate_node(expr, level));
  TRY(dice::check_finite(term, expr.position));
  return term;
}

TermResult Evaluation::reference(const Expr& expr, const std::string& path, unsigned level) {
  // The formula text is counted before it is parsed, so no data can make the roll read more
  // than the bound in all.
  dice::DataValue found = dice::lookup_roll_data(data.data, path);
  auto* formula = std::get_if<dice::DataValue::Formula>(&found.kind);
  // Past the depth bound the text is not counted, which leaves the error to
  // resolve_data_reference; it is given the same depth.
  if (formula && depth <= dice::max_data_formula_depth) {
    formula_bytes += formula->text.size();
    if (formula_bytes > dice::max_formula_bytes) {
      return std::unexpected(dice::invalid_data_formula_error(
          path, expr.position,
          dice::syntax_error(fmt::format("formulas from roll data make the roll longer than {} bytes",
                                         dice::max_formula_bytes),
                             0)));
    }
  }
  auto resolved = TRY(dice::resolve_data_reference(data, path, expr.position, depth));
  if (auto* number = std::get_if<double>(&resolved)) return Term{Term::Number{*number, path, expr.flavor}};
  // Refers into resolved, which owns the parsed formula and has to live until the evaluation below
  // is done.
  const Expr& inner_expr = std::get<Expr>(resolved);
  // Raised only around the inner formula, so in "@a + @b" both references start at the same depth.
  // It is lowered before the result is examined.
  ++depth;
  auto inner = evaluate(inner_expr, level + 1);
  --depth;
  // Each reference on the way out wraps the error once more, so the message names the whole chain
  // of paths, outermost first.
  if (!inner) return std::unexpected(dice::invalid_data_formula_error(path, expr.position, std::move(inner).error()));
  double total = dice::term_total(*inner);
  return Term{Term::Group{std::make_unique<Term>(std::move(*inner)), total, path, expr.flavor}};
}

TermResult Evaluation::dice_node(const Expr& expr, const Expr::Dice& node, unsigned level) {
  TRY(check_level(level, 2, expr.position));  // the results array and its records
  dice::DiceTerm dice;
  dice.flavor = expr.flavor;
  dice.number = 1;
  if (node.count) {
    // The count is a full expression and may roll dice itself: in "(1d4)d6" the d4 is drawn before
    // the d6 dice.
    Term count = TRY(evaluate(*node.count, level + 1));
    double value = dice::term_total(count);
    // Zero dice are valid and total 0, whereas a die needs at least one face.
    if (!is_whole_in(value, 0, dice::max_dice_count)) {
      return std::unexpected(RollError{dice::roll_errors::InvalidDiceCount{value, expr.position, dice::max_dice_count}});
    }
    dice.number = static_cast<std::uint32_t>(value);
    if (keeps_breakdown(*node.count)) dice.count_term = std::make_unique<Term>(std::move(count));
  }
  switch (node.faces.kind) {
    case dice::DiceFaces::Kind::Percent:
      dice.faces = 100;
      break;
    case dice::DiceFaces::Kind::Fudge:
      dice.kind = dice::DieKind::fate;
      dice.faces = 3;
      break;
    case dice::DiceFaces::Kind::Coin:
      dice.kind = dice::DieKind::coin;
      dice.faces = 2;
      break;
    case dice::DiceFaces::Kind::Sides: {
      const Expr& sides = *node.faces.sides;
      Term faces = TRY(evaluate(sides, level + 1));
      double value = dice::term_total(faces);
      if (!is_whole_in(value, 1, dice::max_faces)) {
        return std::unexpected(RollError{dice::roll_errors::InvalidFaces{value, sides.position, dice::max_faces}});
      }
      dice.faces = static_cast<std::uint32_t>(value);
      if (keeps_breakdown(sides)) dice.faces_term = std::make_unique<Term>(std::move(faces));
    }
  }
  // A bad modifier is found before this node draws its own dice.
  auto modifiers = TRY(dice::check_modifiers(node.modifiers, data, true));
  // The known count is charged before the draw, so a roll over the bound is refused without
  // rolling. Afterwards only the extra records are charged: if 3d6 returns 4 results, 1 is added.
  // That subtraction needs at least as many results as dice.
  TRY(count_records(dice.number, expr.position));
  auto rolled = TRY(dice::evaluate_roll(rng, dice.kind, dice.number, dice.faces, modifiers));
  // Rerolls and explosions add records beyond the count.
  TRY(count_records(rolled.results.size() - dice.number, expr.position));
  dice.results = std::move(rolled.results);
  dice.total = rolled.total;
  dice.modifiers = dice::modifiers_text(modifiers);
  return Term{std::move(dice)};
}

TermResult Evaluation::pool_node(const Expr& expr, const Expr::Pool& node, unsigned level) {
  TRY(check_level(level, 2, expr.position));
  dice::PoolTerm pool;
  pool.flavor = expr.flavor;
  std::vector<double> values;
  for (const Expr& element : node.terms) {
    // Two levels down, because the elements sit in an array inside the pool's object. The total is
    // then read from the stored element, as the term has been moved.
    pool.terms.push_back(TRY(evaluate(element, level + 2)));
    values.push_back(dice::term_total(pool.terms.back()));
  }
  auto modifiers = TRY(dice::check_modifiers(node.modifiers, data, false));
  // One record for each element, on top of those its own dice have already added.
  TRY(count_records(values.size(), expr.position));
  auto rolled = TRY(dice::roll_results(values, modifiers));
  pool.results = std::move(rolled.results);
  pool.total = rolled.total;
  pool.modifiers = dice::modifiers_text(modifiers);
  return Term{std::move(pool)};
}

TermResult Evaluation::evaluate_node(const Expr& expr, unsigned level) {
  TRY(check_level(level, 0, expr.position));
  return std::visit(
      [&](const auto& node) -> TermResult {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Expr::Number>) {
          return Term{Term::Number{node.value, std::nullopt, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::DataPath>) {
          return reference(expr, node.path, level);
        } else if constexpr (std::is_same_v<Node, Expr::Dice>) {
          return dice_node(expr, node, level);
        } else if constexpr (std::is_same_v<Node, Expr::Binary>) {
          // Separate statements fix the order: dice on the left are drawn before those on the
          // right, which an argument list would not guarantee.
          Term lhs = TRY(evaluate(*node.lhs, level + 1));
          Term rhs = TRY(evaluate(*node.rhs, level + 1));
          double a = dice::term_total(lhs), b = dice::term_total(rhs), total = 0;
          switch (node.op) {
            case dice::BinaryOp::add: total = a + b; break;
            case dice::BinaryOp::sub: total = a - b; break;
            case dice::BinaryOp::mul: total = a * b; break;
            case dice::BinaryOp::div:
            case dice::BinaryOp::rem:
              // A negative zero compares equal to 0, so "1 % -0" ends here too.
              if (b == 0) return std::unexpected(RollError{dice::roll_errors::DivisionByZero{expr.position}});
              // fmod keeps the sign of the left operand: -7 % 3 is -1.
              total = node.op == dice::BinaryOp::div ? a / b : std::fmod(a, b);
          }
          return Term{Term::Binary{node.op, std::make_unique<Term>(std::move(lhs)), std::make_unique<Term>(std::move(rhs)), total}};
        } else if constexpr (std::is_same_v<Node, Expr::Negate>) {
          Term operand = TRY(evaluate(*node.operand, level + 1));
          double total = -dice::term_total(operand);
          return Term{Term::Negate{std::make_unique<Term>(std::move(operand)), total}};
        } else if constexpr (std::is_same_v<Node, Expr::Group>) {
          Term inner = TRY(evaluate(*node.inner, level + 1));
          double total = dice::term_total(inner);
          return Term{Term::Group{std::make_unique<Term>(std::move(inner)), total, std::nullopt, expr.flavor}};
        } else if constexpr (std::is_same_v<Node, Expr::Function>) {
          std::vector<Term> args;
          std::vector<double> values;
          for (const Expr& arg : node.args) {
            // As in a pool, the array around the arguments takes a level of its own.
            args.push_back(TRY(evaluate(arg, level + 2)));
            values.push_back(dice::term_total(args.back()));
          }
          double total = dice::apply_dice_function(node.function, values);
          return Term{Term::Function{node.function, std::move(args), total, expr.flavor}};
        } else {
          // Expr::Pool is what remains; a new kind of node needs its own branch above, or it would
          // land here.
          return pool_node(expr, node, level);
        }
      },
      expr.kind);
}

}  // namespace

std::expected<Term, RollError> evaluate_formula(const dice::ParsedFormula& formula, dice::DiceRng& rng,
                                                const dice::RollData& data) {
  // The remaining counters start at 0, and the root term sits at level 1.
  Evaluation evaluation{rng, data, formula.source.size()};
  return evaluation.evaluate(formula.expr, 1);
}

}  // namespace kestu::server
