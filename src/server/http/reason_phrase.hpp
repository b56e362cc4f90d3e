#pragma once

#include <optional>
#include <string_view>

namespace kestu::server::http {

// The standard reason phrase of an HTTP status ("Not Found" for 404); none for a number
// without one.
std::optional<std::string_view> standard_reason_phrase(long status);

}  // namespace kestu::server::http
