// Typed-record reading support: the message texts, the two node models, equality.

#include "json/record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestu::json {

// Supplies the non-template half of typed reading: value equality, message texts, and two parallel
// sets of node functions, one for a Value in memory and one for nodes of a parsed text tree. The
// reading templates pick a set by overload, so a change of signature in one set has to be mirrored
// in the other. A text failure carries either `offset`, which is final, or `stood`, which place()
// turns into an offset while the failure passes up through its container; to_error() then derives
// line and column. Failures built for a Value leave both empty.
std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Structural comparison that recurses through arrays and objects. Integers compare by value
// however they are stored, but an integer never equals a float: 1 and 1.0 differ, because their
// types differ at the check after the integer branch.
bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  T ta = a.type(), tb = b.type();
  bool a_int = ta == T::number_integer || ta == T::number_unsigned;
  bool b_int = tb == T::number_integer || tb == T::number_unsigned;
  if (a_int && b_int) {
    // One value whichever way nlohmann holds it: compare signs, then magnitudes.
    bool a_neg = ta == T::number_integer && a.get_ref<const std::int64_t&>() < 0;
    bool b_neg = tb == T::number_integer && b.get_ref<const std::int64_t&>() < 0;
    if (a_neg != b_neg) return false;
    // A negative number can only be held signed, and the signs agree here, so the signed access is
    // valid on both sides.
    if (a_neg) return a.get_ref<const std::int64_t&>() == b.get_ref<const std::int64_t&>();
    auto magnitude = [](const Value& v) {
      // Neither side is negative by now, so casting the signed form keeps its value: a signed 5
      // and an unsigned 5 both give 5.
      return v.type() == T::number_unsigned ? v.get_ref<const std::uint64_t&>()
                                            : static_cast<std::uint64_t>(v.get_ref<const std::int64_t&>());
    };
    return magnitude(a) == magnitude(b);
  }
  if (ta != tb) return (ta == T::discarded || ta == T::null) && (tb == T::discarded || tb == T::null);
  switch (ta) {
    case T::null:
    case T::discarded: return true;
    case T::boolean: return a.get_ref<const bool&>() == b.get_ref<const bool&>();
    // Plain IEEE comparison: 0.0 equals -0.0, and NaN differs from itself, so a document holding
    // NaN is not equal to its own copy.
    case T::number_float: return a.get_ref<const double&>() == b.get_ref<const double&>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::binary: return a.get_binary() == b.get_binary();
    case T::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      // The loop below tests only `i` against its end, so equal sizes are what keep `j` in range.
      if (x.size() != y.size()) return false;
      // Walking both in step works because objects iterate in key order; the order in which
      // members were inserted has no influence.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !equal(i->second, j->second)) return false;
      return true;
    }
    default: return false;
  }
}

float narrow_to_f32(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two: from here on rounding gives infinity.
  constexpr double overflow = 0x1.ffffffp127;
  // Comparisons with NaN are false, so it would slip past both range checks below. The result is a
  // plain quiet NaN; sign and payload of the input are dropped.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  double magnitude = std::fabs(value);
  // The halfway point itself belongs here, since a tie rounds to the even neighbour, which would
  // be the next power of two. Infinite input takes this path too and keeps its sign.
  if (magnitude >= overflow) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value > 0 ? 1 : -1));
  // Still nearer to the largest float than to the next step, so it rounds back: 3.4028235e38
  // becomes FLT_MAX. This is spelled out because C++ leaves converting an out-of-range double
  // undefined.
  if (magnitude > largest) return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// ---------------------------------------------------------------------------------------
// Messages.

std::string missing_field_message(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field_message(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      // Used from three names on: a, b and c give "one of `a`, `b`, `c`".
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(expected));
}

std::string unknown_field_message(std::string_view found, std::span<const std::string_view> expected) {
  // Answered before one_of() is asked, because its text for an empty list speaks of variants
  // rather than fields.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", found);
  return fmt::format("unknown field `{}`, expected {}", found, one_of(expected));
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string with_elements(std::string_view what, std::size_t count) {
  // Only a count of exactly 1 is singular; zero gives "0 elements".
  return fmt::format("{} with {} element{}", what, count, count == 1 ? "" : "s");
}

namespace {

// Backslashes and control characters (C0, DEL and C1) escaped; quotes too when `quote` is set.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and would pass the `c < 0x20`
    // test below, so parts of ordinary UTF-8 letters would be escaped.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 control characters (U+0080..U+009F, encoded C2 80..C2 9F) are escaped too.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        // Steps over the second byte; the loop's own increment moves past the first.
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += quote ? "\\\"" : "\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

// Unlike debug_quoted(), adds no surrounding quotes and leaves inner ones as they are. Line breaks
// become \n and \r, so the result stays on one line.
std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }
std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) {
  // NaN and the infinities are named here, so format_f64() receives finite values only.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  return fmt::format("floating point `{}`", format_f64(value));
}
std::string describe_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "unit value";
    case Value::value_t::boolean: return describe_boolean(value.get_ref<const bool&>());
    case Value::value_t::number_unsigned: return describe_unsigned(value.get_ref<const std::uint64_t&>());
    case Value::value_t::number_integer: return describe_integer(value.get_ref<const std::int64_t&>());
    case Value::value_t::number_float: return describe_float(value.get_ref<const double&>());
    case Value::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary: return "sequence";
    case Value::value_t::object: return "map";
  }
  // Reached only if the type is none of the enumerators above; it gives the function a result on
  // every path.
  return "unit value";
}

// ---------------------------------------------------------------------------------------
// Value model.

Kind kind_of(const ValueNode& n) {
  switch (n.value->type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return Kind::null;
    case Value::value_t::boolean: return Kind::boolean;
    case Value::value_t::number_unsigned: return Kind::u64;
    case Value::value_t::number_integer:
      // nlohmann may hold a non-negative integer signed; it is the same value as unsigned.
      return n.value->get_ref<const std::int64_t&>() < 0 ? Kind::i64 : Kind::u64;
    // A float stays f64 even when it is whole, so 5.0 is refused for an integer member as an
    // invalid type.
    case Value::value_t::number_float: return Kind::f64;
    case Value::value_t::string: return Kind::string;
    case Value::value_t::array: return Kind::array;
    case Value::value_t::object: return Kind::object;
    case Value::value_t::binary: return Kind::null;  // never made from JSON text
  }
  return Kind::null;
}

// Requires that kind_of() said u64. It accepts both storage forms which that kind covers; a
// negative number passed here would wrap, -1 becoming the largest 64-bit value.
std::uint64_t u64_of(const ValueNode& n) {
  if (n.value->is_number_unsigned()) return n.value->get_ref<const std::uint64_t&>();
  return static_cast<std::uint64_t>(n.value->get_ref<const std::int64_t&>());
}
// Requires kind i64, which kind_of() reports only for numbers held signed; on an unsigned one the
// typed access would not match the stored type.
std::int64_t i64_of(const ValueNode& n) { return n.value->get_ref<const std::int64_t&>(); }
Value value_of(const ValueNode& n) { return *n.value; }
std::string describe(const ValueNode& n) { return describe_value(*n.value); }

Failure invalid_type(const ValueNode& n, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", describe(n), expected), {}, {}};
}
Failure invalid_value(const ValueNode& n, std::string_view expected) {
  return Failure{fmt::format("invalid value: {}, expected {}", describe(n), expected), {}, {}};
}
Failure failure_behind(const ValueNode&, std::string message) { return Failure{std::move(message), {}, {}}; }
Failure failure_at_close(const ValueNode&, std::string message) { return Failure{std::move(message), {}, {}}; }
// Keeps the shared templates compiling for both node types. A Value's object holds each key once,
// so iterating it does not bring up a repeated name.
Failure duplicate_field(const ValueNode&, std::string_view name) {
  return Failure{duplicate_field_message(name), {}, {}};
}
// Reports the full length and ignores how many were taken: five elements read into a three-element
// array give "invalid length 5, expected fewer elements in array".
Failure too_many_elements(const ValueNode&, const ValueNode&, std::size_t, std::size_t total) {
  return Failure{invalid_length_message(total, "fewer elements in array"), {}, {}};
}
void place(const ValueNode&, Failure&) {}
// nlohmann counts a scalar as 1 and null as 0, so the result means elements or members only once
// the kind is known to be array or object.
std::size_t size_of(const ValueNode& n) { return n.value->size(); }

// ---------------------------------------------------------------------------------------
// Text model.

namespace {

// Returns the index of the first non-blank character, or the text's size if there is none, so
// callers must check the bound before using the result as an index.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}

bool is_container(Kind kind) { return kind == Kind::array || kind == Kind::object; }

}  // namespace

Kind kind_of(const TextRef& n) { return n.node().kind; }
Value value_of(const TextRef& n) { return tree_to_value(*n.tree, n.index); }

std::string describe(const TextRef& n) {
  const TextNode& node = n.node();
  switch (node.kind) {
    // The flag changes the wording for null alone; other kinds are described the same either way.
    case Kind::null: return n.null_named_null ? "null" : "unit value";
    case Kind::boolean: return describe_boolean(node.boolean);
    case Kind::u64: return describe_unsigned(node.u64);
    case Kind::i64: return describe_integer(node.i64);
    case Kind::f64: return describe_float(node.f64);
    case Kind::string: return describe_string(n.tree->string(node));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "unit value";
}

Failure invalid_type(const TextRef& n, std::string_view expected) {
  Failure f{fmt::format("invalid type: {}, expected {}", describe(n), expected), {}, {}};
  // A scalar has been read when its type is found wrong; an array or object has not.
  if (n.positioned) f.offset = is_container(n.node().kind) ? n.node().start : n.node().end;
  return f;
}
Failure invalid_value(const TextRef& n, std::string_view expected) {
  Failure f{fmt::format("invalid value: {}, expected {}", describe(n), expected), {}, {}};
  // Same placing as invalid_type(): 300 read as u8 is reported behind the number, a container at
  // its opening bracket.
  if (n.positioned) f.offset = is_container(n.node().kind) ? n.node().start : n.node().end;
  return f;
}
Failure failure_behind(const TextRef& n, std::string message) {
  Failure f{std::move(message), {}, {}};
  // Takes the end for containers too, where invalid_type() would point at the opening bracket.
  if (n.positioned) f.offset = n.node().end;
  return f;
}
Failure failure_at_close(const TextRef& n, std::string message) {
  Failure f{std::move(message), {}, {}};
  // Sets `stood` so that place() on the same container steps over the bracket. For `{}` the end is
  // 2, `stood` is 1, and the final offset is 2. The container must be complete, which
  // for_each_member() and for_each_element() ensure by failing first on a broken-off one.
  if (n.positioned) f.stood = n.node().end - 1;  // at the closing bracket, not yet read
  return f;
}
Failure duplicate_field(const TextRef& member, std::string_view name) {
  Failure f{duplicate_field_message(name), {}, {}};
  // Standing behind the repeated name, place() finds a colon rather than a closing brace, so it
  // skips blanks at most and the position stays at the name.
  if (member.positioned) f.stood = member.tree->key_end(member.node());
  return f;
}
Failure too_many_elements(const TextRef& array, const TextRef& extra, std::size_t taken, std::size_t total) {
  // The offset is final, so enclosing containers leave it alone. For `[1,2,3]` read into two
  // elements, the extra 3 starts at 5 and the failure is placed at 6.
  if (array.positioned) return Failure{"trailing characters", extra.node().start + 1, {}};
  std::string expected = taken == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", taken);
  return Failure{invalid_length_message(total, expected), {}, {}};
}

void place(const TextRef& n, Failure& failure) {
  // The first offset wins: containers further out call this again on the same failure and must not
  // move it. Without `stood` there is nothing to start from.
  if (failure.offset || !failure.stood || !n.positioned) return;
  // Where a streaming reader stands after trying to close the container it was in.
  std::string_view text = n.tree->text;
  std::size_t i = skip_space(text, *failure.stood);
  // In an object only a closing brace is consumed; a comma stays unread and becomes the position.
  // In an array a comma and the blanks after it are consumed as well. For `[{"kind":"arc"}, 5]`
  // with a failure inside the first element's variant, `stood` is 15, at the comma, and the offset
  // becomes 17, at the 5.
  if (n.node().kind == Kind::object) {
    if (i < text.size() && text[i] == '}') ++i;
  } else if (i < text.size()) {
    if (text[i] == ']')
      ++i;
    else if (text[i] == ',')
      i = skip_space(text, i + 1);
  }
  failure.offset = i;
}

std::size_t size_of(const TextRef& n) {
  std::size_t count = 0;
  const auto& nodes = n.tree->nodes;
  // A node's `next` is the index just past its whole subtree, so the walk visits direct children
  // only. In `[1,[2,3],4]` it goes 1, 2, 5 and stops at 6, counting 3. The cost grows with the
  // number of children.
  for (std::uint32_t i = n.index + 1; i < n.node().next; i = nodes[i].next) ++count;
  return count;
}

Failure syntax_failure(const TextTree& tree) {
  // Fallback for a tree that recorded no error, so that callers get a usable failure even then.
  if (!tree.error) return Failure{"EOF while parsing a value", 0, {}};
  return Failure{tree.error->message, tree.error->offset, {}};
}

Error to_error(const TextTree& tree, Failure failure) {
  Error error{std::move(failure.message), std::nullopt};
  // Only `offset` counts here. A failure that still has just `stood`, as from a variant of a union
  // at the root with no container around it, comes out without a position.
  if (failure.offset) error.position = position_at(tree.text, *failure.offset);
  return error;
}

namespace detail {

// First of two steps: on success `member` is the first member's index, but whether others follow
// is left to text_enum_finish(), after the caller has checked name and value. Strings must be
// handled before the call, since they would be rejected here.
Status text_enum_shape(const TextRef& n, std::uint32_t& member) {
  const TextNode& node = n.node();
  if (node.kind != Kind::object) return std::unexpected(Failure{"expected value", node.start + 1, {}});
  // No descendants means no member. If the text broke off right there, its syntax error is
  // reported instead of the missing name.
  if (node.next == n.index + 1) {
    if (!node.complete) return std::unexpected(syntax_failure(*n.tree));
    return std::unexpected(Failure{"expected value", node.end, {}});  // `}` where a name belongs
  }
  member = n.index + 1;
  return {};
}

Status text_enum_finish(const TextRef& n) {
  const TextNode& node = n.node();
  // Exists only because text_enum_shape() has already refused an object without members.
  const TextNode& first = n.tree->nodes[n.index + 1];
  // A second member is reported before a broken-off end. For `{"square":null,"x":1}` the first
  // value ends at 14, so the failure points at the comma there.
  if (first.next < node.next) {
    // Something other than `}` follows the one member.
    return std::unexpected(Failure{"expected value", skip_space(n.tree->text, first.end), {}});
  }
  if (!node.complete) return std::unexpected(syntax_failure(*n.tree));
  return {};
}

}  // namespace detail

// Text that fails to parse gives a null Value, which a caller cannot tell from the text `null`.
Value to_value_from_text(std::string_view text) {
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : Value{};
}

}  // namespace kestu::json
