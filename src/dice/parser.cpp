/*
 * Parses a dice formula into an Expr tree in one forward pass and refuses formulas that exceed the
 * engine's limits. parse_expr checks the length, then sum, product, unary and primary call one
 * another from loosest to tightest binding; primary hands over to the group, pool, function and
 * dice readers, which come back to sum for nested parts. One Parser holds the byte position, the
 * open nesting levels and the running dice total. Errors travel up through TRY and end the parse.
 * Nodes carry the depth of their future JSON upwards, where finish tests it.
 */
#include "dice/parser.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "dice/limits.hpp"
#include "dice/numbers.hpp"
#include "platform/try.hpp"
#include "shared/unicode.hpp"

namespace kestu::dice {

namespace {

// The vertical tab is not among these, so `\v1` is refused.
bool is_formula_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_byte(char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The whole character at `offset`, so a message never cuts one in half.
std::string_view character_at(std::string_view text, std::size_t offset) {
  // The offset must lie inside the text; both callers test at_end() first.
  std::size_t end = offset;
  shared::next_scalar(text, end);
  return text.substr(offset, end - offset);
}

// Only ASCII letters fold. The size test has to come first, because std::equal reads as many bytes
// of `b` as `a` has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// What may follow a modifier's name: `target` is an optional comparison and value, `amount` an
// optional value without comparison, `required_value` a value that must be there, `none` nothing.
enum class ArgumentKind { target, amount, required_value, none };

ArgumentKind argument_kind(ModifierKind kind) {
  switch (kind) {
    case ModifierKind::kh:
    case ModifierKind::kl:
    case ModifierKind::dl:
    case ModifierKind::dh:
      return ArgumentKind::amount;
    case ModifierKind::min:
    case ModifierKind::max:
      return ArgumentKind::required_value;
    case ModifierKind::even:
    case ModifierKind::odd:
      return ArgumentKind::none;
    // A new kind ends up here, with an optional comparison and value, unless it gets its own case.
    default:
      return ArgumentKind::target;
  }
}

// These kinds use up dice budget in dice_term and are refused after a pool in modifier_list.
bool adds_dice(ModifierKind kind) {
  return kind == ModifierKind::r || kind == ModifierKind::rr || kind == ModifierKind::x || kind == ModifierKind::xo;
}

struct ModifierName {
  std::string_view name;
  ModifierKind kind;
};

// Tried in this order: the first whose letters match wins, so `df` beats `d` and `xo` beats `x`.
constexpr std::array<ModifierName, 19> modifier_names{{
    {"min", ModifierKind::min}, {"max", ModifierKind::max}, {"even", ModifierKind::even},
    {"odd", ModifierKind::odd}, {"rr", ModifierKind::rr},   {"xo", ModifierKind::xo},
    {"kh", ModifierKind::kh},   {"kl", ModifierKind::kl},   {"dh", ModifierKind::dh},
    {"dl", ModifierKind::dl},   {"df", ModifierKind::df},   {"cs", ModifierKind::cs},
    {"cf", ModifierKind::cf},   {"sf", ModifierKind::sf},   {"ms", ModifierKind::ms},
    {"x", ModifierKind::x},     {"r", ModifierKind::r},     {"k", ModifierKind::kh},
    {"d", ModifierKind::dl},
}};

// A function left out of this list is reported as unknown even if function_name has a text for it.
constexpr std::array<DiceFunction, 10> all_functions{
    DiceFunction::floor, DiceFunction::ceil, DiceFunction::round, DiceFunction::trunc, DiceFunction::abs,
    DiceFunction::sign,  DiceFunction::sqrt, DiceFunction::min,   DiceFunction::max,   DiceFunction::pow};

// A parsed node with the depth its term JSON will have, so that formulas whose stored roll
// would be too deep for the JSON reader are refused while parsing.
struct Node {
  Expr expr;
  // A leaf is one level. `1+2` has depth 2 and `1+2+3` depth 3, as the left side sinks one level
  // per operator.
  unsigned json_depth = 1;
};

using NodeResult = std::expected<Node, RollError>;

// The text is only viewed, so it must outlive the parser. A reading method starts at `pos` and on
// success leaves it just behind what it read.
struct Parser {
  std::string_view text;
  std::uint32_t pos = 0;
  // Levels open right now. Each successful path must pair enter with leave; an error skips leave,
  // which does not matter because the parse ends there.
  unsigned depth = 0;
  // A total over the whole formula; closing a group or pool does not lower it.
  std::uint64_t dice_records = 0;

  bool at_end() const { return pos >= text.size(); }
  // Past the end this gives NUL, which the text itself may contain, so at_end() is what tells the
  // two apart.
  char peek(std::size_t ahead = 0) const {
    return pos + ahead < text.size() ? text[pos + ahead] : '\0';
  }
  // The cast loses nothing, because parse_expr has already refused texts above max_formula_bytes.
  std::uint32_t length() const { return static_cast<std::uint32_t>(text.size()); }

  void skip_space() {
    while (!at_end() && is_formula_space(text[pos])) ++pos;
  }

  // Needs a `d` and a fitting byte right behind it. In `d-1` the `d` is therefore tried as a
  // function name and reported as unknown.
  bool starts_dice_term(std::size_t at) const {
    if (at + 1 >= text.size() || (text[at] != 'd' && text[at] != 'D')) return false;
    char next = text[at + 1];
    return next == '%' || next == '(' || is_digit(next) || next == '@' || next == 'c' || next == 'C' ||
           next == 'f' || next == 'F';
  }

  RollError unexpected() const {
    if (at_end()) return syntax_error("unexpected end of formula", length());
    return syntax_error(fmt::format("unexpected `{}`", character_at(text, pos)), pos);
  }

  std::expected<void, RollError> expect(char wanted) {
    if (at_end()) return std::unexpected(syntax_error(fmt::format("expected `{}` but the formula ended", wanted), length()));
    if (text[pos] != wanted) {
      return std::unexpected(
          syntax_error(fmt::format("expected `{}`, found `{}`", wanted, character_at(text, pos)), pos));
    }
    ++pos;
    return {};
  }

  std::expected<void, RollError> enter(std::uint32_t error_position) {
    // This also bounds the parser's own recursion, since every recursive way back into sum or
    // unary passes through here.
    if (depth + 1 > max_nesting_depth) return std::unexpected(syntax_error("formula is nested too deeply", error_position));
    ++depth;
    return {};
  }
  void leave() { --depth; }

  NodeResult finish(Expr expr, unsigned json_depth) const {
    // Inner nodes are finished before outer ones, so the position reported is that of the first
    // node to go over, such as one operator in a long chain.
    if (json_depth > max_term_json_depth) {
      return std::unexpected(syntax_error(
          fmt::format("formula is too complex: its result would nest more than {} levels", max_term_json_depth),
          expr.position));
    }
    return Node{std::move(expr), json_depth};
  }

  // Wraps what it has read so far as the left operand of the next operator, so `10-2-3` becomes
  // `(10-2)-3`. The loop opens no nesting level; a long chain is bounded by its JSON depth
  // instead.
  NodeResult sum() {
    Node left = TRY(product());
    for (;;) {
      skip_space();
      char c = peek();
      if (at_end() || (c != '+' && c != '-')) return left;
      std::uint32_t at = pos++;
      Node right = TRY(product());
      unsigned json_depth = 1 + std::max(left.json_depth, right.json_depth);
      left = TRY(finish(Expr{at, std::nullopt,
                             Expr::Binary{c == '+' ? BinaryOp::add : BinaryOp::sub,
                                          std::make_unique<Expr>(std::move(left.expr)),
                                          std::make_unique<Expr>(std::move(right.expr))}},
                        json_depth));
    }
  }

  NodeResult product() {
    Node left = TRY(unary());
    for (;;) {
      skip_space();
      char c = peek();
      // A `%` seen here is the remainder operator, because faces has already taken the one in
      // `d%`: `1d%%2` is `1d%` modulo 2.
      if (at_end() || (c != '*' && c != '/' && c != '%')) return left;
      std::uint32_t at = pos++;
      Node right = TRY(unary());
      BinaryOp op = c == '*' ? BinaryOp::mul : c == '/' ? BinaryOp::div : BinaryOp::rem;
      unsigned json_depth = 1 + std::max(left.json_depth, right.json_depth);
      left = TRY(finish(Expr{at, std::nullopt,
                             Expr::Binary{op, std::make_unique<Expr>(std::move(left.expr)),
                                          std::make_unique<Expr>(std::move(right.expr))}},
                        json_depth));
    }
  }

  // Signs bind tighter than `*` but looser than dice: `-2d6` negates the whole roll, while `-2*3`
  // multiplies a negated 2.
  NodeResult unary() {
    skip_space();
    // A plus leaves no node behind, so `+-5` is just the negation, but it still uses up a level
    // because it recurses.
    if (peek() == '+' && !at_end()) {
      ++pos;
      TRY(enter(pos));
      Node operand = TRY(unary());
      leave();
      return operand;
    }
    if (peek() == '-' && !at_end()) {
      std::uint32_t at = pos++;
      // `pos` is already past the sign, so a depth error points one byte behind it.
      TRY(enter(pos));
      Node operand = TRY(unary());
      leave();
      unsigned json_depth = 1 + operand.json_depth;
      return finish(Expr{at, std::nullopt, Expr::Negate{std::make_unique<Expr>(std::move(operand.expr))}},
                    json_depth);
    }
    return primary();
  }

  NodeResult primary() {
    skip_space();
    if (at_end()) return std::unexpected(unexpected());
    char c = text[pos];
    std::uint32_t at = pos;
    Node node;
    if (is_digit(c) || c == '.') {
      double value = TRY(number());
      node = Node{Expr{at, std::nullopt, Expr::Number{value}}, 1};
    } else if (c == '@') {
      std::string path = TRY(data_path());
      node = Node{Expr{at, std::nullopt, Expr::DataPath{std::move(path)}}, 1};
    } else if (c == '(') {
      node = TRY(group());
    } else if (c == '{') {
      node = TRY(pool());
    } else if (starts_dice_term(pos)) {
      node = TRY(dice_term(std::nullopt, at));
    } else if (is_ascii_letter(c)) {
      node = TRY(function_call());
    } else {
      return std::unexpected(unexpected());
    }

    bool can_count = std::holds_alternative<Expr::Number>(node.expr.kind) ||
                     std::holds_alternative<Expr::Group>(node.expr.kind);
    // No space is skipped before this test, so `2 d6` is refused. The finished term takes the
    // position of its count, not of the `d`.
    if (can_count && starts_dice_term(pos)) {
      std::uint32_t count_position = node.expr.position;
      node = TRY(dice_term(std::move(node), count_position));
    }

    skip_space();
    // Flavor is read after the dice check, so it belongs to the whole term and `2[x]d6` is
    // refused. The first `]` closes it: `1d6[a[b]` has the flavor `a[b`. An empty `[]` gives an
    // empty string, which differs from no flavor.
    if (peek() == '[' && !at_end()) {
      std::uint32_t open = pos;
      auto close = text.find(']', open + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(syntax_error("unterminated flavor text, expected `]`", open));
      }
      node.expr.flavor = std::string(shared::trim_white_space(text.substr(open + 1, close - open - 1)));
      pos = static_cast<std::uint32_t>(close + 1);
    }
    return node;
  }

  std::expected<double, RollError> number() {
    std::uint32_t start = pos;
    while (is_digit(peek())) ++pos;
    if (peek() == '.' && !at_end()) {
      ++pos;
      // Digits may be missing before the point but not behind it: `.5` is read, `1.` is refused.
      // There is no exponent form, so `1e3` stops at the `e`.
      if (!is_digit(peek())) return std::unexpected(syntax_error("expected digits after `.`", pos));
      while (is_digit(peek())) ++pos;
    }
    return decimal_to_double(text.substr(start, pos - start));
  }

  std::expected<std::string, RollError> data_path() {
    std::uint32_t at = pos++;
    if (!is_name_byte(peek())) return std::unexpected(syntax_error("expected a roll data path after `@`", at));
    for (;;) {
      while (is_name_byte(peek())) ++pos;
      // A point joins the path only when a name byte follows, so `@a.b.` ends before its last
      // point. Modifier letters are swallowed as well: `@sideskh3` is one name, and `(@sides)kh3`
      // is needed to keep them apart.
      if (peek() == '.' && is_name_byte(peek(1))) {
        ++pos;
        continue;
      }
      break;
    }
    return std::string(text.substr(at + 1, pos - at - 1));
  }

  NodeResult group() {
    std::uint32_t at = pos;
    TRY(enter(at));
    ++pos;
    skip_space();
    Node inner = TRY(sum());
    skip_space();
    TRY(expect(')'));
    leave();
    unsigned json_depth = 1 + inner.json_depth;
    return finish(Expr{at, std::nullopt, Expr::Group{std::make_unique<Expr>(std::move(inner.expr))}}, json_depth);
  }

  NodeResult pool() {
    std::uint32_t at = pos++;
    TRY(enter(pos));
    skip_space();
    if (peek() == '}' && !at_end()) return std::unexpected(syntax_error("empty dice pool", pos));
    std::vector<Expr> terms;
    unsigned deepest = 0;
    for (;;) {
      // After a comma this must find a term, so the trailing comma in `{1d6,}` fails here with the
      // `}` as the unexpected character.
      Node item = TRY(sum());
      deepest = std::max(deepest, item.json_depth);
      terms.push_back(std::move(item.expr));
      skip_space();
      if (at_end()) return std::unexpected(syntax_error("unterminated dice pool, expected `}`", length()));
      if (text[pos] == ',') {
        ++pos;
        continue;
      }
      if (text[pos] == '}') {
        ++pos;
        break;
      }
      return std::unexpected(syntax_error("expected `,` or `}` in dice pool", pos));
    }
    leave();
    std::vector<Modifier> modifiers = TRY(modifier_list(true));
    // Entries count on top of the dice inside them, which dice_term has already added: `{1d6,1d8}`
    // comes to 2 + 2 = 4 records.
    TRY(count_records(terms.size(), at));
    // The pool's object holds its terms in an array, and its results one level deeper.
    unsigned json_depth = 2 + deepest;
    return finish(Expr{at, std::nullopt, Expr::Pool{std::move(terms), std::move(modifiers)}}, json_depth);
  }

  NodeResult function_call() {
    std::uint32_t at = pos;
    while (is_name_byte(peek())) ++pos;
    std::string_view name = text.substr(at, pos - at);
    auto found = std::find_if(all_functions.begin(), all_functions.end(),
                              [&](DiceFunction f) { return equals_ignoring_case(function_name(f), name); });
    // An unknown name is reported as typed, whereas the arity error below uses the lower-case name
    // from the table.
    if (found == all_functions.end()) {
      return std::unexpected(RollError{roll_errors::UnknownFunction{std::string(name), at}});
    }
    DiceFunction function = *found;
    skip_space();
    TRY(expect('('));
    TRY(enter(pos));
    skip_space();
    std::vector<Expr> args;
    unsigned deepest = 0;
    // An empty list is let through so that `min()` gets the arity error instead of a syntax error.
    if (peek() == ')' && !at_end()) {
      ++pos;
    } else {
      for (;;) {
        Node arg = TRY(sum());
        deepest = std::max(deepest, arg.json_depth);
        args.push_back(std::move(arg.expr));
        skip_space();
        if (at_end()) return std::unexpected(syntax_error("unterminated function call, expected `)`", length()));
        if (text[pos] == ',') {
          ++pos;
          continue;
        }
        if (text[pos] == ')') {
          ++pos;
          break;
        }
        return std::unexpected(syntax_error("expected `,` or `)` in function call", pos));
      }
    }
    leave();

    std::string_view expected;
    bool arity_ok = false;
    switch (function) {
      case DiceFunction::pow:
        expected = "2";
        arity_ok = args.size() == 2;
        break;
      case DiceFunction::min:
      case DiceFunction::max:
        expected = "at least 1";
        arity_ok = !args.empty();
        break;
      default:
        expected = "1";
        arity_ok = args.size() == 1;
    }
    if (!arity_ok) {
      return std::unexpected(RollError{roll_errors::FunctionArity{std::string(function_name(function)), at,
                                                                  std::string(expected), args.size()}});
    }
    unsigned json_depth = 2 + deepest;
    return finish(Expr{at, std::nullopt, Expr::Function{function, std::move(args)}}, json_depth);
  }

  // Bounds the records a whole formula can make; see max_dice_records_per_roll.
  std::expected<void, RollError> count_records(std::uint64_t records, std::uint32_t at) {
    // The test comes after the addition and is strict, so a total of exactly 10000 is accepted.
    dice_records += records;
    if (dice_records > max_dice_records_per_roll) {
      return std::unexpected(syntax_error(
          fmt::format("formula may roll more than {} dice", max_dice_records_per_roll), at));
    }
    return {};
  }

  struct FacesRead {
    DiceFaces faces;
    // Stays 0 for digits and data paths. That does not affect the result, as dice_term assumes at
    // least 2 below its own level.
    unsigned json_depth = 0;  // of the faces' own term, when one is kept
  };

  // Relies on starts_dice_term having held at the `d`, so a first byte that no branch takes must
  // be `@`. Digits stop at a point, which makes `d6.5` an error.
  std::expected<FacesRead, RollError> faces() {
    std::uint32_t at = pos;
    char c = peek();
    if (is_digit(c)) {
      while (is_digit(peek())) ++pos;
      double sides = decimal_to_double(text.substr(at, pos - at));
      return FacesRead{{DiceFaces::Kind::Sides, std::make_unique<Expr>(Expr{at, std::nullopt, Expr::Number{sides}})}};
    }
    if (c == '%' || c == 'f' || c == 'F' || c == 'c' || c == 'C') {
      ++pos;
      if (c == '%') return FacesRead{{DiceFaces::Kind::Percent, nullptr}};
      if (c == 'f' || c == 'F') return FacesRead{{DiceFaces::Kind::Fudge, nullptr}};
      return FacesRead{{DiceFaces::Kind::Coin, nullptr}};
    }
    if (c == '(') {
      Node inner = TRY(group());
      return FacesRead{{DiceFaces::Kind::Sides, std::make_unique<Expr>(std::move(inner.expr))}, inner.json_depth};
    }
    std::string path = TRY(data_path());
    return FacesRead{{DiceFaces::Kind::Sides, std::make_unique<Expr>(Expr{at, std::nullopt, Expr::DataPath{std::move(path)}})}};
  }

  NodeResult dice_term(std::optional<Node> count, std::uint32_t at) {
    ++pos;  // the `d`
    FacesRead faces_read = TRY(faces());
    std::vector<Modifier> modifiers = TRY(modifier_list(false));

    // The most dice this term can roll: a written number as it stands, anything else at
    // the largest count the evaluator accepts.
    std::uint64_t rolled = 1;
    // Stays 0 without a count. A bare `d6` gets depth 1 + max(2, 0, 0) = 3, and `(1)d6` also gets
    // 3, since its group is 2 deep.
    unsigned count_json_depth = 0;
    if (count) {
      count_json_depth = count->json_depth;
      rolled = max_dice_count;
      if (auto* number = std::get_if<Expr::Number>(&count->expr.kind)) {
        // Clamping has to come before the cast: a huge count reads as infinity, and converting
        // that to an integer is undefined. `2.5d6` counts as 3 dice.
        rolled = static_cast<std::uint64_t>(std::clamp(std::ceil(number->value), 0.0, double(max_dice_count)));
      }
    }
    for (const Modifier& modifier : modifiers) {
      // Budgets add up rather than multiply: `1000d6xx` counts as 1000 + 100 + 100 = 1200.
      if (adds_dice(modifier.kind)) rolled += std::max(reroll_budget, explode_budget);
    }
    TRY(count_records(rolled, at));

    std::unique_ptr<Expr> count_expr;
    if (count) count_expr = std::make_unique<Expr>(std::move(count->expr));
    // The dice object holds its results array of objects, and the count's and faces' terms.
    unsigned json_depth = 1 + std::max({2u, count_json_depth, faces_read.json_depth});
    return finish(Expr{at, std::nullopt, Expr::Dice{std::move(count_expr), std::move(faces_read.faces), std::move(modifiers)}},
                  json_depth);
  }

  // A minus right behind a modifier belongs to it if a digit or point follows, so `1d6r-1` has the
  // target -1. In `1d6r -1` or `1d6r-@a` the minus is left for sum as a subtraction.
  bool value_starts() const {
    char c = peek();
    if (at_end()) return false;
    if (c == '-') return is_digit(peek(1)) || (peek(1) == '.' && pos + 1 < text.size());
    return is_digit(c) || c == '.' || c == '@';
  }

  std::expected<ModifierValue, RollError> value() {
    if (peek() == '@') return TRY(data_path());
    if (peek() == '-') {
      ++pos;
      return -TRY(number());
    }
    return TRY(number());
  }

  // Modifiers follow the term and one another without spaces; the first byte that is not a letter
  // ends the list.
  std::expected<std::vector<Modifier>, RollError> modifier_list(bool after_pool) {
    std::vector<Modifier> modifiers;
    while (!at_end() && is_ascii_letter(text[pos])) {
      std::uint32_t at = pos;
      const ModifierName* match = nullptr;
      for (const ModifierName& candidate : modifier_names) {
        // Near the end of the text substr returns fewer bytes, and the size comparison then rules
        // the candidate out.
        if (equals_ignoring_case(text.substr(pos, candidate.name.size()), candidate.name)) {
          match = &candidate;
          break;
        }
      }
      if (!match) {
        std::uint32_t end = pos;
        while (end < text.size() && is_ascii_letter(text[end])) ++end;
        return std::unexpected(
            invalid_modifier_error(fmt::format("unknown modifier `{}`", text.substr(pos, end - pos)), at));
      }
      pos += static_cast<std::uint32_t>(match->name.size());
      Modifier modifier{match->kind, std::nullopt, std::nullopt, at};
      // Messages use this name rather than the typed one, so an error about `k` speaks of `kh`.
      std::string_view name = canonical_name(match->kind);

      switch (argument_kind(match->kind)) {
        case ArgumentKind::amount:
          if (peek() == '<' || peek() == '=' || peek() == '>') {
            return std::unexpected(
                invalid_modifier_error(fmt::format("`{}` takes an amount, not a comparison", name), at));
          }
          if (value_starts()) modifier.value = TRY(value());
          break;
        case ArgumentKind::required_value:
          if (!value_starts()) {
            return std::unexpected(invalid_modifier_error(fmt::format("`{}` requires a value", name), at));
          }
          modifier.value = TRY(value());
          break;
        case ArgumentKind::none:
          break;
        case ArgumentKind::target:
          modifier.comparison = comparison();
          // Once a comparison is read a value must follow directly; without one the value is
          // optional, so a bare `r` is accepted.
          if (modifier.comparison) {
            if (!value_starts()) {
              return std::unexpected(invalid_modifier_error("expected a number or @data target", pos));
            }
            modifier.value = TRY(value());
          } else if (value_starts()) {
            modifier.value = TRY(value());
          }
          break;
      }

      // Arguments are read before this test, so `{1d6}r<` reports the missing target and not the
      // forbidden modifier.
      if (after_pool && adds_dice(match->kind)) {
        return std::unexpected(
            invalid_modifier_error(fmt::format("`{}` cannot be used on a dice pool", name), at));
      }
      // On a dice term `cs`, `cf`, `df` and `sf` may stand bare; after a pool they need a value,
      // as `ms` does everywhere.
      bool needs_target = match->kind == ModifierKind::ms ||
                          (after_pool && (match->kind == ModifierKind::cs || match->kind == ModifierKind::cf ||
                                          match->kind == ModifierKind::df || match->kind == ModifierKind::sf));
      if (needs_target && !modifier.value) {
        return std::unexpected(invalid_modifier_error(fmt::format("`{}` requires a target here", name), at));
      }
      modifiers.push_back(std::move(modifier));
    }
    return modifiers;
  }

  std::optional<Comparison> comparison() {
    char c = peek();
    if (at_end()) return std::nullopt;
    bool equals_next = peek(1) == '=' && pos + 1 < text.size();
    if (c == '<') {
      pos += equals_next ? 2 : 1;
      return equals_next ? Comparison::le : Comparison::lt;
    }
    if (c == '>') {
      pos += equals_next ? 2 : 1;
      return equals_next ? Comparison::ge : Comparison::gt;
    }
    // Takes one byte only, so `=>3` reads as `=` and then fails, because `>` cannot start a value.
    if (c == '=') {
      ++pos;
      return Comparison::eq;
    }
    return std::nullopt;
  }
};

}  // namespace

std::expected<Expr, RollError> parse_expr(std::string_view text) {
  if (text.size() > max_formula_bytes) {
    return std::unexpected(
        syntax_error(fmt::format("formula is longer than {} bytes", max_formula_bytes), max_formula_bytes));
  }
  Parser parser{text};
  parser.skip_space();
  // Tested before sum so that a blank text gets its own message, at position 0 however many spaces
  // it has.
  if (parser.at_end()) return std::unexpected(syntax_error("empty formula", 0));
  Node root = TRY(parser.sum());
  parser.skip_space();
  // sum simply returns at the first byte it cannot use, so leftovers have to be refused here, as
  // in `2(3)` at position 1.
  if (!parser.at_end()) return std::unexpected(parser.unexpected());
  // Expr holds unique_ptrs and cannot be copied, and returning a member does not move it
  // implicitly.
  return std::move(root.expr);
}

// The copy keeps leading spaces, so the tree's positions index directly into `source`.
std::expected<ParsedFormula, RollError> parse_formula(std::string_view text) {
  Expr expr = TRY(parse_expr(text));
  return ParsedFormula{std::string(text), std::move(expr)};
}

}  // namespace kestu::dice
