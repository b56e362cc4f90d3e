#pragma once
// Failures are values: functions answer std::expected<T, E>. g++ 12's std::expected has no
// and_then, so errors are passed up with TRY (in functions) and CO_TRY (in coroutines).
// Both are GCC statement expressions: they yield the value, or return the error. Both move
// from their argument, so they take only temporaries (or std::move(name)): a named variable
// fails to compile rather than being emptied behind the reader's back.
//
// The error passed up becomes the caller's error type at the return, in one place: as it is
// when the caller's type takes it as it is (the same type, or an implicit constructor), or
// else through `convert_error(std::type_identity<To>{}, from)`, one overload per pair of
// error types, declared beside the type it converts from and found by argument-dependent
// lookup. A pair without an overload does not compile.

#include <expected>
#include <type_traits>
#include <utility>

namespace kestu {

template <class E>
struct PassedError {
  E error;

  template <class T, class F>
  operator std::expected<T, F>() && {  // NOLINT: implicit, the return converts through it
    if constexpr (std::is_convertible_v<E&&, F>)
      return std::unexpected<F>(std::move(error));
    else
      return std::unexpected<F>(convert_error(std::type_identity<F>{}, std::move(error)));
  }
};

template <class E>
PassedError<std::remove_cvref_t<E>> pass_error(E&& error) {
  return {std::forward<E>(error)};
}

}  // namespace kestu

#define TRY(expr)                                                   \
  ({                                                                \
    auto&& kestu_try_result_ = (expr);                              \
    static_assert(!std::is_lvalue_reference_v<decltype(kestu_try_result_)>, \
                  "TRY moves from its argument: pass a temporary or std::move(name)"); \
    if (!kestu_try_result_.has_value())                             \
      return ::kestu::pass_error(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                           \
  })

#define CO_TRY(expr)                                                   \
  ({                                                                   \
    auto&& kestu_try_result_ = (expr);                                 \
    static_assert(!std::is_lvalue_reference_v<decltype(kestu_try_result_)>, \
                  "CO_TRY moves from its argument: pass a temporary or std::move(name)"); \
    if (!kestu_try_result_.has_value())                                \
      co_return ::kestu::pass_error(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                              \
  })
