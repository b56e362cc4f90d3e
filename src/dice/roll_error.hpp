#pragma once
// The dice engine's one failure value and the texts users see for it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace kestu::dice {

struct RollError;

namespace roll_errors {

struct Syntax {
  std::string message;
  std::uint32_t position = 0;
};
struct UnknownFunction {
  std::string name;  // as typed
  std::uint32_t position = 0;
};
struct FunctionArity {
  std::string name;  // lower-case
  std::uint32_t position = 0;
  std::string expected;  // "1", "2" or "at least 1"
  std::size_t given = 0;
};
struct InvalidModifier {
  std::string message;
  std::uint32_t position = 0;
};
struct MissingData {
  std::string path;
  std::uint32_t position = 0;
};
struct UnusableData {
  std::string path;
  std::uint32_t position = 0;
};
// Owns the error met inside the formula text found in roll data; its positions count in
// that text.
struct InvalidDataFormula {
  std::string path;
  std::uint32_t position = 0;
  std::unique_ptr<RollError> inner;

  InvalidDataFormula(std::string path, std::uint32_t position, RollError inner);
  InvalidDataFormula(const InvalidDataFormula& other);
  InvalidDataFormula& operator=(const InvalidDataFormula& other);
  InvalidDataFormula(InvalidDataFormula&&) noexcept = default;
  InvalidDataFormula& operator=(InvalidDataFormula&&) noexcept = default;
  ~InvalidDataFormula();
};
struct DataTooDeep {
  std::string path;
  std::uint32_t position = 0;
};
struct InvalidDiceCount {
  double value = 0;
  std::uint32_t position = 0;
  std::uint32_t max = 0;
};
struct InvalidFaces {
  double value = 0;
  std::uint32_t position = 0;
  std::uint32_t max = 0;
};
struct DivisionByZero {
  std::uint32_t position = 0;
};
struct NotFinite {
  std::uint32_t position = 0;
};

}  // namespace roll_errors

struct RollError {
  std::variant<roll_errors::Syntax, roll_errors::UnknownFunction, roll_errors::FunctionArity,
               roll_errors::InvalidModifier, roll_errors::MissingData, roll_errors::UnusableData,
               roll_errors::InvalidDataFormula, roll_errors::DataTooDeep,
               roll_errors::InvalidDiceCount, roll_errors::InvalidFaces,
               roll_errors::DivisionByZero, roll_errors::NotFinite>
      kind;
};

// The full text users see, for example "syntax error at position 4: unexpected `)`".
std::string roll_error_text(const RollError& error);

// The position the error carries (the outer reference's for a data formula).
std::uint32_t roll_error_position(const RollError& error);

RollError syntax_error(std::string message, std::uint32_t position);
RollError invalid_modifier_error(std::string message, std::uint32_t position);
RollError invalid_data_formula_error(std::string path, std::uint32_t position, RollError inner);

}  // namespace kestu::dice
