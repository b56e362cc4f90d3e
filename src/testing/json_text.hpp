#pragma once
// JSON text written into a test, read as a value, and a check's result as text.

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace kestu::test_support {

// Text the test itself wrote: a typo in it fails the test instead of reading as null.
inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// "" when the check accepted, else its error text.
inline std::string outcome(const std::expected<void, std::string>& result) {
  return result ? std::string() : result.error();
}

}  // namespace kestu::test_support
