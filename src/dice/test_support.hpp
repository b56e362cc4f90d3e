/*
 * Drives dice rolls with known random words and turns parser and evaluator output into short
 * strings that a test can compare whole. A test lists the faces it wants, faces_rng maps each to a
 * generator word through word_for_face, and the resulting ScriptedRng hands those words out in
 * turn. On the output side, describe walks a parse tree recursively and leaves modifiers to
 * describe_modifiers, while describe_records flattens the rolled dice. Positions and flags are
 * part of the text, so a wrong offset or a lost flag shows up as a string difference.
 */
#pragma once
// Helpers for the dice engine's tests only: a scripted generator and a compact text of parse
// trees and die records.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dice/plain_evaluator.hpp"
#include "dice/numbers.hpp"
#include "dice/parser.hpp"
#include "dice/render.hpp"
#include "dice/roll_data.hpp"
#include "dice/rolling.hpp"

namespace kestu::dice::testing {

// Hands out the given words in order; running dry is a test failure.
struct ScriptedRng final : DiceRng {
  explicit ScriptedRng(std::vector<std::uint32_t> words) : words(std::move(words)) {}
  std::uint32_t next_u32() override {
    if (next >= words.size()) {
      // ADD_FAILURE marks the test as failed but does not leave the function, so a word still has
      // to be returned.
      ADD_FAILURE() << "the scripted generator ran out of words";
      return 0;
    }
    return words[next++];
  }
  std::vector<std::uint32_t> words;
  // Equals words.size() once the script is used up, so a test can compare the two to see that no
  // word was left over.
  std::size_t next = 0;
};

// The word that makes roll_die show `face` (1-based) for any number of faces above it.
inline std::uint32_t word_for_face(std::int64_t face, DieKind kind = DieKind::standard) {
  // Face 6 of a standard die needs word 5, fate face -1 needs word 0, and a coin's face is the
  // word itself.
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

// All faces are taken as one kind of die; a script that mixes kinds has to build its words with
// word_for_face.
inline ScriptedRng faces_rng(const std::vector<std::int64_t>& faces, DieKind kind = DieKind::standard) {
  std::vector<std::uint32_t> words;
  for (auto face : faces) words.push_back(word_for_face(face, kind));
  return ScriptedRng(std::move(words));
}

// A parse tree as text: every node with its position after a colon.
inline std::string describe(const Expr& expr);

// Each modifier brings its own leading space, so the result can be appended straight after a node
// and adds nothing when the list is empty.
inline std::string describe_modifiers(const std::vector<Modifier>& modifiers) {
  std::string out;
  for (const Modifier& m : modifiers) {
    out += ' ';
    out += canonical_name(m.kind);
    if (m.comparison) out += comparison_text(*m.comparison);
    if (m.value) {
      // The value is either a number or a string, and the string gets the same "@" that describe
      // puts before a data path.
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
  // A dice node at 1 with count 2 at 0 and 6 sides at 2 reads "(d:1 2:0 6:2)".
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
          // A missing count prints as "-", which keeps it apart from an explicit 1.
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
          // This last branch takes whatever node kind is left, so a new kind without terms and
          // modifiers fails to compile until it gets a branch of its own.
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
    // Decided at compile time, because other record types need not have the exploded and rerolled
    // members.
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
    // A successful 5 that counts as 1 reads "5s=1"; a plain 5 that counts as 5 is just "5".
    if (record.count != result) out += "=" + format_number(record.count);
  }
  return out;
}

// `piece` written `times` times over.
inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace kestu::dice::testing
