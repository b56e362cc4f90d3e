#pragma once
// One visitor out of several lambdas, for std::visit over a variant.

namespace kestu {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used by the
// fuzzing build).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace kestu
