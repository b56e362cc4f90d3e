#pragma once
// The one byte range of a Range header that file answers honour.

#include <cstdint>
#include <string_view>

namespace kestu::assets {

struct ByteRange {
  enum class Kind { none, satisfiable, unsatisfiable };
  Kind kind = Kind::none;  // none: not a single byte range we read; answer the whole file
  std::uint64_t first = 0;  // both inclusive
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

ByteRange parse_range(std::string_view header, std::uint64_t length);

}  // namespace kestu::assets
