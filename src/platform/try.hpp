#pragma once
// Failures are values: functions answer std::expected<T, E>. g++ 12's std::expected has no
// and_then, so errors are passed up with TRY (in functions) and CO_TRY (in coroutines).
// Both are GCC statement expressions: they yield the value, or return the error.

#include <expected>
#include <utility>

#define TRY(expr)                                                   \
  ({                                                                \
    auto&& kestu_try_result_ = (expr);                              \
    if (!kestu_try_result_.has_value())                             \
      return std::unexpected(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                           \
  })

#define CO_TRY(expr)                                                   \
  ({                                                                   \
    auto&& kestu_try_result_ = (expr);                                 \
    if (!kestu_try_result_.has_value())                                \
      co_return std::unexpected(std::move(kestu_try_result_).error()); \
    std::move(kestu_try_result_).value();                              \
  })
