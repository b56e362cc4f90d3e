#pragma once
// Streaming JSON writer that appends to a string. Typed records and message codecs write
// through it because they emit members in their declared order, which a Value (sorted by
// name) cannot keep.
//
//   std::string out;
//   kestu::json::Writer w{out};
//   w.begin_object(); w.key("t"); w.string("ping"); w.end_object();   // {"t":"ping"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"

namespace kestu::json {

struct Writer {
  explicit Writer(std::string& out, bool pretty = false) : out(out), pretty(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value written belongs to this member name.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void i64(std::int64_t value);
  void u64(std::uint64_t value);
  void f64(double value);  // shortest round-trip form; non-finite as null
  void f32(float value) { f64(static_cast<double>(value)); }  // widened: 0.1f writes 0.10000000149011612
  void string(std::string_view text);
  // An optional member's value: the value, or null when it is absent.
  void string_or_null(const std::optional<std::string>& text);
  void i64_or_null(std::optional<std::int64_t> value);
  void value(const Value& value);  // a whole Value, in its own (sorted) member order
  // One value already written as JSON text by someone else (compact), taken as it is.
  void raw(std::string_view json_text);

  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void integer(Int value) {
    if constexpr (std::is_signed_v<Int>)
      i64(value);
    else
      u64(value);
  }

  std::string& out;
  bool pretty = false;

 private:
  void before_value();
  struct Level {
    bool has_members = false;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace kestu::json
