/*
 * Builds the dice engine's errors, copies them and turns them into the text users see. An error is
 * one variant, and both the text and the position are found by visiting it. A failed formula from
 * roll data holds the error met inside it, so errors can form a chain, which is copied link by
 * link and printed from the outside in.
 */
#include "dice/roll_error.hpp"

#include <fmt/format.h>

#include "dice/numbers.hpp"
#include "platform/overloaded.hpp"

namespace kestu::dice {

namespace roll_errors {

InvalidDataFormula::InvalidDataFormula(std::string path, std::uint32_t position, RollError inner)
    : path(std::move(path)), position(position), inner(std::make_unique<RollError>(std::move(inner))) {}

// Makes a new inner error, which copies any further nested ones in turn. A moved-from source has a
// null inner pointer, and the copy then has one too.
InvalidDataFormula::InvalidDataFormula(const InvalidDataFormula& other)
    : path(other.path),
      position(other.position),
      inner(other.inner ? std::make_unique<RollError>(*other.inner) : nullptr) {}

InvalidDataFormula& InvalidDataFormula::operator=(const InvalidDataFormula& other) {
  // Copies into a temporary and then move-assigns it, so if the copying throws, this object still
  // holds its old error.
  if (this != &other) *this = InvalidDataFormula(other);
  return *this;
}

// Defined here because destroying the owned pointer needs the complete RollError, which the header
// has only declared at the point where this struct appears.
InvalidDataFormula::~InvalidDataFormula() = default;

}  // namespace roll_errors

std::string roll_error_text(const RollError& error) {
  using namespace roll_errors;
  return std::visit(
      Overloaded{
          [](const Syntax& e) { return fmt::format("syntax error at position {}: {}", e.position, e.message); },
          [](const UnknownFunction& e) {
            return fmt::format("unknown function `{}` at position {}", e.name, e.position);
          },
          [](const FunctionArity& e) {
            return fmt::format("function `{}` at position {} expects {} argument(s), got {}", e.name,
                               e.position, e.expected, e.given);
          },
          [](const InvalidModifier& e) {
            return fmt::format("invalid modifier at position {}: {}", e.position, e.message);
          },
          [](const MissingData& e) {
            return fmt::format("missing roll data `@{}` at position {}", e.path, e.position);
          },
          [](const UnusableData& e) {
            return fmt::format("roll data `@{}` at position {} is not a usable number or formula", e.path,
                               e.position);
          },
          [](const InvalidDataFormula& e) {
            // Recurses for the inner text, which carries positions of its own, counted in the data
            // formula. An empty inner pointer leaves nothing after the colon.
            return fmt::format("roll data `@{}` at position {} contains an invalid formula: {}", e.path,
                               e.position, e.inner ? roll_error_text(*e.inner) : std::string());
          },
          [](const DataTooDeep& e) {
            return fmt::format("roll data `@{}` at position {} nests formulas too deeply", e.path, e.position);
          },
          [](const InvalidDiceCount& e) {
            return fmt::format("invalid dice count {} at position {} (must be an integer from 0 to {})",
                               shortest_decimal(e.value), e.position, e.max);
          },
          [](const InvalidFaces& e) {
            return fmt::format("invalid number of faces {} at position {} (must be an integer from 1 to {})",
                               shortest_decimal(e.value), e.position, e.max);
          },
          [](const DivisionByZero& e) { return fmt::format("division by zero at position {}", e.position); },
          [](const NotFinite& e) {
            return fmt::format("result at position {} is not a finite number", e.position);
          },
      },
      error.kind);
}

// Works for a new alternative without a change here, provided it has a `position` member; without
// one this does not compile.
std::uint32_t roll_error_position(const RollError& error) {
  return std::visit([](const auto& e) { return e.position; }, error.kind);
}

RollError syntax_error(std::string message, std::uint32_t position) {
  return RollError{roll_errors::Syntax{std::move(message), position}};
}

RollError invalid_modifier_error(std::string message, std::uint32_t position) {
  return RollError{roll_errors::InvalidModifier{std::move(message), position}};
}

RollError invalid_data_formula_error(std::string path, std::uint32_t position, RollError inner) {
  return RollError{roll_errors::InvalidDataFormula(std::move(path), position, std::move(inner))};
}

}  // namespace kestu::dice
