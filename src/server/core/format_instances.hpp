#pragma once
// fmt's formatting engine is compiled once, in the fmt library, not again in every file that
// logs: spdlog and fmt::format_to reach it through this template, which fmt's header defines
// but does not declare as instantiated in the library. A file that sees this declaration calls
// the library's copy (about 80 KB of code and a quarter of the build time of such a file).

#include <fmt/format.h>

namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
