#pragma once
// Failures are values: functions answer std::expected<T, E>. g++ 12's std::expected has no
// and_then, so errors are passed up with TRY (in functions) and CO_TRY (in coroutines).
// Both are GCC statement expressions: they yield the value, or return the error. Both move
// from their argument, so they take only temporaries (or std::move(name)): a named variable
// fails to compile rather than being emptied behind the reader's back.

#include <expected>
#include <type_traits>
#include <utility>

#define TRY(expr)                                                   \
  ({                                                                \
    auto&& kestu_try_result_ = (expr);                              \
    static_assert(!std::is_lvalue_reference_v<decltype(kestu_try_result_)>, \
                  "TRY moves from its argument: pass a temporary or std::move(name)"); \
    if (!kestu_try_result_.has_value())                             \
      return std::unexpected(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                           \
  })

#define CO_TRY(expr)                                                   \
  ({                                                                   \
    auto&& kestu_try_result_ = (expr);                                 \
    static_assert(!std::is_lvalue_reference_v<decltype(kestu_try_result_)>, \
                  "CO_TRY moves from its argument: pass a temporary or std::move(name)"); \
    if (!kestu_try_result_.has_value())                                \
      co_return std::unexpected(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                              \
  })
