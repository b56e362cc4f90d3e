/*
 * Turns a term tree into text by one recursive visitor that appends to a single string. Both
 * public renderers start with an empty string and differ only in the Style they pass, which
 * travels unchanged to nested terms. Nothing is rolled or computed here: values, active flags and
 * the modifier text are read from the term as stored. modifiers_text makes that modifier text and
 * so has to run when the term is built, before rendering.
 */
#include "dice/render.hpp"

#include <fmt/format.h>

#include "platform/overloaded.hpp"

namespace kestu::dice {

namespace {

// The breakdown is the formula plus a parenthesised result list after each dice term and pool;
// other terms look the same in both.
enum class Style { formula, breakdown };

void render(std::string& out, const Term& term, Style style);

// Tests presence, not content: a flavor that is present but empty still prints [].
void append_flavor(std::string& out, const std::optional<std::string>& flavor) {
  if (flavor) fmt::format_to(std::back_inserter(out), "[{}]", *flavor);
}

// The callback appends to the string itself and returns nothing. An empty list adds no text, which
// is how 0d6 comes out as "0d6 ()".
template <class Item, class Write>
void append_joined(std::string& out, const std::vector<Item>& items, Write write) {
  bool first = true;
  for (const Item& item : items) {
    if (!first) out += ", ";
    first = false;
    write(item);
  }
}

void append_inactive_wrapped(std::string& out, bool active, std::string_view text) {
  if (active) {
    out += text;
  } else {
    out += "~~";
    out += text;
    out += "~~";
  }
}

void render(std::string& out, const Term& term, Style style) {
  std::visit(
      Overloaded{
          [&](const Term::Number& number) {
            out += format_number(number.value);
            append_flavor(out, number.flavor);
          },
          [&](const DiceTerm& dice) {
            // A kept count term is rendered in the same style, so the breakdown can nest: (1d4
            // (3))d6 (2, 5, 1).
            if (dice.count_term) {
              render(out, *dice.count_term, style);
            } else {
              fmt::format_to(std::back_inserter(out), "{}", dice.number);
            }
            out += 'd';
            // The kind is tested before the faces, because fate and coin dice also carry a face
            // count (3 and 2) that must not be printed.
            if (dice.kind == DieKind::fate) {
              out += 'F';
            } else if (dice.kind == DieKind::coin) {
              out += 'c';
            } else if (dice.faces_term) {
              render(out, *dice.faces_term, style);
            } else {
              fmt::format_to(std::back_inserter(out), "{}", dice.faces);
            }
            // Modifiers, then flavor, then results: 1d20[fire] (14).
            out += dice.modifiers;
            append_flavor(out, dice.flavor);
            if (style == Style::breakdown) {
              out += " (";
              append_joined(out, dice.results, [&](const DieResult& die) {
                // The mark joins the number before wrapping, so a dropped exploded six reads
                // ~~6!~~.
                std::string text = fmt::format("{}{}", die.result, die.exploded ? "!" : "");
                append_inactive_wrapped(out, die.active, text);
              });
              out += ')';
            }
          },
          [&](const PoolTerm& pool) {
            out += '{';
            append_joined(out, pool.terms, [&](const Term& item) { render(out, item, style); });
            out += '}';
            out += pool.modifiers;
            append_flavor(out, pool.flavor);
            if (style == Style::breakdown) {
              out += " (";
              append_joined(out, pool.results, [&](const PoolResult& result) {
                append_inactive_wrapped(out, result.active, format_number(result.value));
              });
              out += ')';
            }
          },
          [&](const Term::Binary& binary) {
            render(out, *binary.lhs, style);
            // Adds no parentheses of its own; precedence shows only through the Group terms kept
            // in the tree, as in (1 + 2) * 3.
            fmt::format_to(std::back_inserter(out), " {} ", binary_op_text(binary.op));
            render(out, *binary.rhs, style);
          },
          [&](const Term::Negate& negate) {
            out += '-';
            render(out, *negate.term, style);
          },
          [&](const Term::Group& group) {
            out += '(';
            render(out, *group.term, style);
            out += ')';
            append_flavor(out, group.flavor);
          },
          [&](const Term::Function& function) {
            out += function_name(function.function);
            out += '(';
            append_joined(out, function.args, [&](const Term& arg) { render(out, arg, style); });
            out += ')';
            append_flavor(out, function.flavor);
          },
      },
      term.kind);
}

}  // namespace

// Comparison and target are each optional: cs with >= and 5 gives cs>=5, cs with only 5 gives cs5,
// and dl with neither stays dl.
std::string modifiers_text(std::span<const ResolvedModifier> modifiers) {
  std::string out;
  for (const ResolvedModifier& modifier : modifiers) {
    out += canonical_name(modifier.kind);
    if (modifier.comparison) out += comparison_text(*modifier.comparison);
    if (modifier.target) out += format_number(*modifier.target);
  }
  return out;
}

std::string render_formula(const Term& term) {
  std::string out;
  render(out, term, Style::formula);
  return out;
}

std::string render_roll(const Term& term) {
  std::string out;
  render(out, term, Style::breakdown);
  return out;
}

}  // namespace kestu::dice
