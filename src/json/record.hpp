#pragma once
// Typed records: one description per type, used both to read it (from a Value or from
// text) and to write it (members in declared order).
//
// Worked example:
//
//   enum class GridKind { square, hex_rows, hex_cols, gridless };
//   struct Grid {
//     GridKind kind = GridKind::square;
//     float size = 100.0f;
//     std::optional<std::string> units;
//   };
//   struct Wall { std::string id; Grid grid; std::vector<float> points; };
//
//   template <> struct kestu::json::Enum<GridKind> {
//     static constexpr std::array names{
//         std::pair{GridKind::square, std::string_view{"square"}},
//         std::pair{GridKind::hex_rows, std::string_view{"hex_rows"}}, ...};
//   };
//   template <> struct kestu::json::Record<Grid> {
//     static constexpr std::string_view name = "Grid";  // messages say "struct Grid"
//     static constexpr auto fields = std::make_tuple(
//         kestu::json::field("kind", &Grid::kind),      // absent: keeps the member's default
//         kestu::json::field("size", &Grid::size),
//         kestu::json::field("units", &Grid::units, kestu::json::omit_when_empty));  // not written when nullopt
//   };
//   template <> struct kestu::json::Record<Wall> {
//     static constexpr std::string_view name = "Wall";
//     static constexpr auto fields = std::make_tuple(
//         kestu::json::required("id", &Wall::id),       // absent: "missing field `id`"
//         kestu::json::field("grid", &Wall::grid),
//         kestu::json::field("points", &Wall::points));
//   };
//
//   auto grid = TRY(kestu::json::read<Grid>(value));          // Error without position
//   auto wall = TRY(kestu::json::read_text<Wall>(body));      // Error with line and column
//   std::string text = kestu::json::to_text(wall);            // members in declared order
//   kestu::json::write_members(writer, grid);  // into an object the caller opened and extends
//
// Reading rules (the same for every record): members may come in any order; unknown
// members are skipped whatever they hold; a member given twice fails "duplicate field `x`"
// (only text can show that); after the last member the first absent required member in
// declared order fails "missing field `x`"; null is accepted only by std::optional. A
// record may also be given as an array of its members' values in declared order: a
// missing required value fails "invalid length {i}, expected struct Grid with 3 elements".
//
// Tagged unions (std::variant of records, the tag as one member):
//
//   using WallShape = std::variant<Segment, Arc, Bezier>;
//   template <> struct kestu::json::Union<WallShape> {
//     static constexpr std::string_view name = "WallShape";  // "internally tagged enum WallShape"
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array variants{kestu::json::variant("segment", "Segment"),
//                                          kestu::json::variant("arc", "Arc"), ...};  // one per alternative
//   };
//
// Types with rules of their own specialise Custom<T> with
//   template <class Node> static Status read(const Node& node, T& out);   // see the node API below
//   static void write(Writer& writer, const T& value);
// The node API (kind_of, string_of, for_each_member, for_each_element, invalid_type, ...)
// works the same on a Value and on text, so one hook serves both.
//
// An alternative of a Union may have a Custom hook instead of a Record: its read gets the
// whole tagged object (tag member included, to be skipped) or array (tag first), and it
// provides write_members(writer, value), called after the union has written the tag.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/text_tree.hpp"
#include "json/writer.hpp"

namespace kestu::json {

// ---------------------------------------------------------------------------------------
// Descriptions a type provides (specialise these).

template <class T>
struct Record;  // name, fields
template <class T>
struct Enum;  // names: array of pair{T, string_view} in index order
template <class T>
struct Union;  // name, tag, variants (for a std::variant of records)
template <class T>
struct Custom;  // read, write

// Declares Record<Type> in one line. Use it inside namespace kestu::json with the type's
// qualified name; in the field list `T` names the record type:
//   KESTU_JSON_RECORD(kestu::server::PingMsg, "Ping", required("time", &T::time));
#define KESTU_JSON_RECORD(Type, Name, ...)                       \
  template <>                                                    \
  struct Record<Type> {                                          \
    using T = Type;                                              \
    static constexpr std::string_view name = Name;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }


struct FieldOptions {
  bool required = false;           // absent member: "missing field `x`"
  bool omit_when_empty = false;    // writer leaves out nullopt, empty strings and containers, false flags
  bool required_in_array = false;  // absent from an object is fine, but the array form must hold it
};
inline constexpr FieldOptions omit_when_empty{.omit_when_empty = true};
inline constexpr FieldOptions required_in_array{.required_in_array = true};

template <class Owner, class Member>
struct Field {
  std::string_view name;
  Member Owner::*member;
  FieldOptions options;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member, FieldOptions options = {}) {
  return {name, member, options};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view name, Member Owner::*member) {
  return {name, member, FieldOptions{.required = true}};
}

struct VariantName {
  std::string_view tag;   // the tag's value on the wire
  std::string_view name;  // the variant's name in messages ("struct variant WallShape::Arc ...")
};
constexpr VariantName variant(std::string_view tag, std::string_view name) { return {tag, name}; }

// ---------------------------------------------------------------------------------------
// Failures while reading. `offset` is where reading stopped in the text; a failure without
// it but with `stood` is placed by the enclosing container, as a streaming reader would.

struct Failure {
  std::string message;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> stood;
};
using Status = std::expected<void, Failure>;

// Message texts, kept in one place.
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> expected);
std::string unknown_field_message(std::string_view found, std::span<const std::string_view> expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "one of `a`, `b`" / "`a` or `b`" / "`a`" / "there are no variants"
std::string one_of(std::span<const std::string_view> names);
// "struct X with 3 elements" / "... with 1 element"
std::string with_elements(std::string_view what, std::size_t count);
// How a found value is named: "integer `5`", "string \"x\"", "unit value", "sequence", ...
std::string describe_value(const Value& value);
std::string describe_string(std::string_view text);
std::string describe_integer(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_float(double value);
std::string describe_boolean(bool value);

// ---------------------------------------------------------------------------------------
// Node API: the two models are `const Value&` (ValueNode) and a node of a TextTree (TextRef).

struct ValueNode {
  const Value* value;
};

struct TextRef {
  const TextTree* tree;
  std::uint32_t index;
  // false inside a buffered tagged union: failures there carry no position of their own.
  bool positioned = true;
  // How a found null is named in errors: "unit value" (documents, operations) or "null"
  // (client messages). Passed on to the values inside; a tagged union starts over.
  bool null_named_null = false;
  const TextNode& node() const { return tree->nodes[index]; }
};

Kind kind_of(const ValueNode& n);
Kind kind_of(const TextRef& n);
inline bool bool_of(const ValueNode& n) { return n.value->get_ref<const bool&>(); }
inline bool bool_of(const TextRef& n) { return n.node().boolean; }
std::uint64_t u64_of(const ValueNode& n);  // kind u64
std::int64_t i64_of(const ValueNode& n);   // kind i64
inline std::uint64_t u64_of(const TextRef& n) { return n.node().u64; }
inline std::int64_t i64_of(const TextRef& n) { return n.node().i64; }
inline double f64_of(const ValueNode& n) { return n.value->get_ref<const double&>(); }
inline double f64_of(const TextRef& n) { return n.node().f64; }
inline std::string_view string_of(const ValueNode& n) { return n.value->get_ref<const std::string&>(); }
inline std::string_view string_of(const TextRef& n) { return n.tree->string(n.node()); }
Value value_of(const ValueNode& n);
Value value_of(const TextRef& n);  // a complete subtree (see for_each_* for incomplete ones)
std::string describe(const ValueNode& n);
std::string describe(const TextRef& n);

// "invalid type: {found}, expected {expected}", placed like a streaming reader places it:
// behind a scalar, at the opening bracket of an array or object.
Failure invalid_type(const ValueNode& n, std::string_view expected);
Failure invalid_type(const TextRef& n, std::string_view expected);
// "invalid value: {found}, expected {expected}" (found is described from the node).
Failure invalid_value(const ValueNode& n, std::string_view expected);
Failure invalid_value(const TextRef& n, std::string_view expected);
// Any message placed just behind the node (or without place for a Value).
Failure failure_behind(const ValueNode& n, std::string message);
Failure failure_behind(const TextRef& n, std::string message);
// A failure raised at the end of a container (missing field, too few elements): placed
// just behind its closing bracket.
Failure failure_at_close(const ValueNode& n, std::string message);
Failure failure_at_close(const TextRef& n, std::string message);
// A member name met a second time: placed just behind that name.
Failure duplicate_field(const ValueNode& member, std::string_view name);
Failure duplicate_field(const TextRef& member, std::string_view name);
// An array holding more elements than the reader took (`taken` of `total`, `extra` the
// first one left over): text says "trailing characters" at it, a Value says
// "invalid length {total}, expected fewer elements in array".
Failure too_many_elements(const ValueNode& array, const ValueNode& extra, std::size_t taken, std::size_t total);
Failure too_many_elements(const TextRef& array, const TextRef& extra, std::size_t taken, std::size_t total);
// Places a failure that came up inside container `n` without a place of its own.
void place(const ValueNode& n, Failure& failure);
void place(const TextRef& n, Failure& failure);

std::size_t size_of(const ValueNode& n);  // elements or members
std::size_t size_of(const TextRef& n);

// Calls f(key, member) / f(element, index) in order; stops at the first failure. A text
// that broke off inside the container reports its syntax error after the last member.
template <class F>
Status for_each_member(const ValueNode& n, F&& f) {
  for (const auto& [key, member] : n.value->get_ref<const Value::object_t&>()) {
    Status s = f(std::string_view{key}, ValueNode{&member});
    if (!s) return s;
  }
  return {};
}
template <class F>
Status for_each_element(const ValueNode& n, F&& f) {
  std::size_t index = 0;
  for (const auto& element : n.value->get_ref<const Value::array_t&>()) {
    Status s = f(ValueNode{&element}, index++);
    if (!s) return s;
  }
  return {};
}
Failure syntax_failure(const TextTree& tree);
template <class F>
Status for_each_member(const TextRef& n, F&& f) {
  const auto& nodes = n.tree->nodes;
  const TextNode& container = n.node();
  for (std::uint32_t i = n.index + 1; i < container.next; i = nodes[i].next) {
    Status s = f(n.tree->key(nodes[i]), TextRef{n.tree, i, n.positioned, n.null_named_null});
    if (!s) return s;
  }
  if (!container.complete) return std::unexpected(syntax_failure(*n.tree));
  return {};
}
template <class F>
Status for_each_element(const TextRef& n, F&& f) {
  const auto& nodes = n.tree->nodes;
  const TextNode& container = n.node();
  std::size_t index = 0;
  for (std::uint32_t i = n.index + 1; i < container.next; i = nodes[i].next) {
    Status s = f(TextRef{n.tree, i, n.positioned, n.null_named_null}, index++);
    if (!s) return s;
  }
  if (!container.complete) return std::unexpected(syntax_failure(*n.tree));
  return {};
}

// ---------------------------------------------------------------------------------------
// Which description a type has.

template <class T>
concept HasCustom = requires { sizeof(Custom<T>); };  // specialised at all
template <class T>
concept HasRecord = !HasCustom<T> && requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept HasEnum = !HasCustom<T> && requires { Enum<T>::names; };
template <class T>
concept HasUnion = !HasCustom<T> && requires { Union<T>::tag; Union<T>::variants; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (sizeof(T) == 8 && std::is_unsigned_v<T>) return "u64";
  else if constexpr (sizeof(T) == 8) return "i64";
  else static_assert(sizeof(T) == 0, "unsupported integer type");
}

// Rust's `as f32`: round to nearest, and a value beyond the f32 range saturates to an
// infinity of its sign (1e39 becomes +inf) instead of the undefined C++ conversion.
float narrow_to_f32(double value);

// ---------------------------------------------------------------------------------------
// Reading.

template <class T, class N>
Status read_into(const N& n, T& out);

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}

template <class T>
constexpr std::array<FieldOptions, field_count<T>> field_options() {
  return std::apply([](const auto&... f) { return std::array<FieldOptions, sizeof...(f)>{f.options...}; },
                    Record<T>::fields);
}

template <std::size_t Count>
constexpr std::size_t find_name(const std::array<std::string_view, Count>& names, std::string_view key) {
  for (std::size_t i = 0; i < Count; ++i)
    if (names[i].size() == key.size() && names[i] == key) return i;
  return Count;
}

template <class T, class N, std::size_t I>
Status read_field(const N& n, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  return read_into(n, out.*(f.member));
}

template <class T, class N, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(const N&, T&), sizeof...(I)>{&read_field<T, N, I>...};
}

// The members of a record given as an object. A union's variant passes its tag as
// `skipped_key`: the tag is not one of the variant's members.
template <class T, class N>
Status read_record_members(const N& n, T& out, std::string_view skipped_key = {}) {
  constexpr std::size_t count = field_count<T>;
  static_assert(count <= 64, "records hold at most 64 members");
  static constexpr auto names = field_names<T>();
  static constexpr auto options = field_options<T>();
  static constexpr auto readers = field_readers<T, N>(std::make_index_sequence<count>{});
  std::uint64_t seen = 0;
  Status s = for_each_member(n, [&](std::string_view key, const N& member) -> Status {
    if (!skipped_key.empty() && key == skipped_key) return {};
    std::size_t i = find_name(names, key);
    if (i == count) return {};
    if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(member, names[i]));
    seen |= std::uint64_t{1} << i;
    return readers[i](member, out);
  });
  if (!s) return s;
  for (std::size_t i = 0; i < count; ++i)
    if (options[i].required && !(seen & (std::uint64_t{1} << i)))
      return std::unexpected(failure_at_close(n, missing_field_message(names[i])));
  return {};
}

// The members of a record given as an array of values in declared order.
template <class T, class N>
Status read_record_elements(const N& n, T& out, std::string_view expecting) {
  constexpr std::size_t count = field_count<T>;
  static constexpr auto options = field_options<T>();
  static constexpr auto readers = field_readers<T, N>(std::make_index_sequence<count>{});
  std::size_t taken = 0;
  std::optional<N> extra;
  Status s = for_each_element(n, [&](const N& element, std::size_t index) -> Status {
    if (index >= count) {
      if (!extra) extra = element;
      return {};
    }
    taken = index + 1;
    return readers[index](element, out);
  });
  if (!s) return s;
  for (std::size_t i = taken; i < count; ++i)
    if (options[i].required || options[i].required_in_array)
      return std::unexpected(failure_at_close(n, invalid_length_message(i, with_elements(expecting, count))));
  if (extra) return std::unexpected(too_many_elements(n, *extra, taken, size_of(n)));
  return {};
}

// A record's body from an object or an array; `expecting` is "struct X" or
// "struct variant U::X".
template <class T, class N>
Status read_record_body(const N& n, T& out, std::string_view expecting) {
  Kind kind = kind_of(n);
  Status s;
  if (kind == Kind::object)
    s = read_record_members(n, out);
  else if (kind == Kind::array)
    s = read_record_elements(n, out, expecting);
  else
    return std::unexpected(invalid_type(n, expecting));
  if (!s) place(n, s.error());
  return s;
}

template <class T>
std::string record_expecting() {
  std::string text = "struct ";
  text += Record<T>::name;
  return text;
}

template <class T>
constexpr auto enum_names() {
  constexpr auto& table = Enum<T>::names;
  std::array<std::string_view, table.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].second;
  return names;
}

template <class T, class N>
Status read_enum_name(const N& n, std::string_view name, T& out) {
  constexpr auto& table = Enum<T>::names;
  for (const auto& [item, item_name] : table)
    if (item_name == name) {
      out = item;
      return {};
    }
  static constexpr auto names = enum_names<T>();
  return std::unexpected(failure_behind(n, unknown_variant_message(name, names)));
}

// Enums: a string naming the variant, or an object {"name": null}.
template <class T, class N>
Status read_enum(const N& n, T& out);

template <class T>
Status read_enum_value(const ValueNode& n, T& out) {
  Kind kind = kind_of(n);
  if (kind == Kind::string) return read_enum_name(n, string_of(n), out);
  if (kind == Kind::object) {
    const auto& object = n.value->get_ref<const Value::object_t&>();
    if (object.size() != 1) return std::unexpected(invalid_value(n, "map with a single key"));
    const auto& [key, inner] = *object.begin();
    Status s = read_enum_name(n, key, out);
    if (!s) return s;
    if (!inner.is_null()) return std::unexpected(invalid_type(ValueNode{&inner}, "unit"));
    return {};
  }
  return std::unexpected(invalid_type(n, "string or map"));
}

// Text forms of an enum other than a string: checks that it is an object and finds its
// first member; then that nothing follows that member.
Status text_enum_shape(const TextRef& n, std::uint32_t& member);
Status text_enum_finish(const TextRef& n);

template <class T>
Status read_enum_text(const TextRef& n, T& out) {
  Kind kind = kind_of(n);
  if (!n.positioned) {
    // Inside a buffered union the enum is read as from a Value.
    if (kind == Kind::string) return read_enum_name(n, string_of(n), out);
    if (kind == Kind::object) {
      if (size_of(n) != 1) return std::unexpected(invalid_value(n, "map with a single key"));
      TextRef member{n.tree, n.index + 1, false};
      Status s = read_enum_name(member, n.tree->key(member.node()), out);
      if (!s) return s;
      // A buffered unit may also be written as an empty object.
      Kind inner = kind_of(member);
      if (inner != Kind::null && !(inner == Kind::object && size_of(member) == 0))
        return std::unexpected(invalid_type(member, "unit"));
      return {};
    }
    return std::unexpected(invalid_type(n, "string or map"));
  }
  if (kind == Kind::string) return read_enum_name(n, string_of(n), out);
  std::uint32_t member = 0;
  Status shape = text_enum_shape(n, member);  // "expected value" forms; member = first member
  if (!shape) return shape;
  TextRef value{n.tree, member, true};
  // The name is placed behind the member name, the unit value like any value.
  constexpr auto& table = Enum<T>::names;
  std::string_view name = n.tree->key(value.node());
  bool found = false;
  for (const auto& [item, item_name] : table)
    if (item_name == name) {
      out = item;
      found = true;
      break;
    }
  if (!found) {
    static constexpr auto names = enum_names<T>();
    return std::unexpected(Failure{unknown_variant_message(name, names), n.tree->key_end(value.node()), {}});
  }
  if (kind_of(value) != Kind::null) return std::unexpected(invalid_type(value, "unit"));
  return text_enum_finish(n);
}

template <class T, class N>
Status read_enum(const N& n, T& out) {
  if constexpr (std::is_same_v<N, ValueNode>)
    return read_enum_value(n, out);
  else
    return read_enum_text(n, out);
}

template <class U>
constexpr std::size_t variant_count = std::variant_size_v<U>;

template <class U>
constexpr auto union_tags() {
  constexpr auto& variants = Union<U>::variants;
  std::array<std::string_view, variants.size()> tags{};
  for (std::size_t i = 0; i < variants.size(); ++i) tags[i] = variants[i].tag;
  return tags;
}

template <class U>
std::string union_expecting() {
  std::string text = "internally tagged enum ";
  text += Union<U>::name;
  return text;
}

template <class U>
std::string variant_expecting(std::size_t index) {
  std::string text = "struct variant ";
  text += Union<U>::name;
  text += "::";
  text += Union<U>::variants[index].name;
  return text;
}

// The tag's value: a variant name or a variant index.
template <class U, class N>
Status read_union_tag(const N& tag, std::size_t& index) {
  static constexpr auto tags = union_tags<U>();
  switch (kind_of(tag)) {
    case Kind::string: {
      std::string_view name = string_of(tag);
      for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == name) {
          index = i;
          return {};
        }
      return std::unexpected(failure_behind(tag, unknown_variant_message(name, tags)));
    }
    case Kind::u64:
      if (u64_of(tag) < tags.size()) {
        index = static_cast<std::size_t>(u64_of(tag));
        return {};
      }
      return std::unexpected(
          invalid_value(tag, "variant index 0 <= i < " + std::to_string(tags.size())));
    default:
      return std::unexpected(invalid_type(tag, "variant identifier"));
  }
}

template <class T, class N>
Status read_record_elements_after_tag(const N& n, T& out, std::string_view expecting);

template <class U, class N, std::size_t I>
Status read_union_variant(const N& n, U& out, bool positional) {
  using Alternative = std::variant_alternative_t<I, U>;
  Alternative value{};
  Status s;
  if constexpr (HasCustom<Alternative>) {
    s = Custom<Alternative>::read(n, value);
  } else {
    std::string expecting = variant_expecting<U>(I);
    s = positional ? read_record_elements_after_tag(n, value, expecting)
                   : read_record_members(n, value, Union<U>::tag);
  }
  if (!s) return s;
  out = std::move(value);
  return {};
}

template <class U, class N, std::size_t... I>
constexpr auto union_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(const N&, U&, bool), sizeof...(I)>{&read_union_variant<U, N, I>...};
}

template <class U, class N>
Status read_union(const N& n, U& out);

}  // namespace detail

template <class T, class N>
Status read_into(const N& n, T& out) {
  if constexpr (HasCustom<T>) {
    return Custom<T>::read(n, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind_of(n) != Kind::boolean) return std::unexpected(invalid_type(n, "a boolean"));
    out = bool_of(n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = integer_name<T>();
    Kind kind = kind_of(n);
    if (kind == Kind::u64) {
      std::uint64_t v = u64_of(n);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(n, name));
      out = static_cast<T>(v);
      return {};
    }
    if (kind == Kind::i64) {
      std::int64_t v = i64_of(n);
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return std::unexpected(invalid_value(n, name));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(n, name));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(n, name));
      }
      out = static_cast<T>(v);
      return {};
    }
    return std::unexpected(invalid_type(n, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr bool single = std::is_same_v<T, float>;
    double v = 0;
    switch (kind_of(n)) {
      case Kind::u64: v = static_cast<double>(u64_of(n)); break;
      case Kind::i64: v = static_cast<double>(i64_of(n)); break;
      case Kind::f64: v = f64_of(n); break;
      default: return std::unexpected(invalid_type(n, single ? "f32" : "f64"));
    }
    if constexpr (single)
      out = narrow_to_f32(v);
    else
      out = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind_of(n) != Kind::string) return std::unexpected(invalid_type(n, "a string"));
    out.assign(string_of(n));
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    if constexpr (std::is_same_v<N, TextRef>) {
      // A broken-off container reports its syntax error, as reading it would.
      for (std::uint32_t i = n.index; i < n.node().next; ++i)
        if (!n.tree->nodes[i].complete) return std::unexpected(syntax_failure(*n.tree));
    }
    out = value_of(n);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (kind_of(n) == Kind::null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    Status s = read_into(n, inner);
    if (!s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (kind_of(n) != Kind::array) return std::unexpected(invalid_type(n, "a sequence"));
    out.clear();
    out.reserve(size_of(n));
    Status s = for_each_element(n, [&](const N& element, std::size_t) -> Status {
      out.emplace_back();
      return read_into(element, out.back());
    });
    if (!s) place(n, s.error());
    return s;
  } else if constexpr (IsStringMap<T>::value) {
    if (kind_of(n) != Kind::object) return std::unexpected(invalid_type(n, "a map"));
    out.clear();
    Status s = for_each_member(n, [&](std::string_view key, const N& member) -> Status {
      typename T::mapped_type inner{};
      Status r = read_into(member, inner);
      if (!r) return r;
      out.insert_or_assign(std::string{key}, std::move(inner));
      return {};
    });
    if (!s) place(n, s.error());
    return s;
  } else if constexpr (IsArray<T>::value) {
    constexpr std::size_t count = std::tuple_size_v<T>;
    std::string expecting = "an array of length " + std::to_string(count);
    if (kind_of(n) != Kind::array) return std::unexpected(invalid_type(n, expecting));
    std::size_t taken = 0;
    std::optional<N> extra;
    Status s = for_each_element(n, [&](const N& element, std::size_t index) -> Status {
      if (index >= count) {
        if (!extra) extra = element;
        return {};
      }
      taken = index + 1;
      return read_into(element, out[index]);
    });
    if (s && taken < count) s = std::unexpected(failure_at_close(n, invalid_length_message(taken, expecting)));
    if (s && extra) s = std::unexpected(too_many_elements(n, *extra, taken, size_of(n)));
    if (!s) place(n, s.error());
    return s;
  } else if constexpr (HasRecord<T>) {
    static const std::string expecting = detail::record_expecting<T>();
    return detail::read_record_body(n, out, expecting);
  } else if constexpr (HasEnum<T>) {
    return detail::read_enum(n, out);
  } else if constexpr (HasUnion<T>) {
    return detail::read_union(n, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

namespace detail {

// Positional variant: element 0 is the tag, the rest are the members in order.
template <class T, class N>
Status read_record_elements_after_tag(const N& n, T& out, std::string_view expecting) {
  constexpr std::size_t count = field_count<T>;
  static constexpr auto options = field_options<T>();
  static constexpr auto readers = field_readers<T, N>(std::make_index_sequence<count>{});
  std::size_t taken = 0;
  std::size_t total = 0;
  bool extra = false;
  Status s = for_each_element(n, [&](const N& element, std::size_t index) -> Status {
    ++total;
    if (index == 0) return {};
    if (index - 1 >= count) {
      extra = true;
      return {};
    }
    taken = index;
    return readers[index - 1](element, out);
  });
  if (!s) return s;
  for (std::size_t i = taken; i < count; ++i)
    if (options[i].required || options[i].required_in_array)
      return std::unexpected(Failure{invalid_length_message(i, with_elements(expecting, count)), {}, {}});
  if (extra) {
    std::string expected = taken == 1 ? "1 element in sequence" : std::to_string(taken) + " elements in sequence";
    return std::unexpected(Failure{invalid_length_message(total - 1, expected), {}, {}});
  }
  return {};
}

// An internally tagged union: the whole object (or array) is taken in first, the tag
// found wherever it stands, then the variant read from what was taken. Failures of the
// variant therefore carry no place of their own: the enclosing container places them.
template <class U, class N>
Status read_union(const N& given, U& out) {
  // A union read inside a client message (an operation) names a null as it does anywhere.
  N n = given;
  if constexpr (std::is_same_v<N, TextRef>) n.null_named_null = false;
  static_assert(std::variant_size_v<U> == std::tuple_size_v<std::remove_cvref_t<decltype(Union<U>::variants)>>,
                "one variant name per alternative");
  static const std::string expecting = union_expecting<U>();
  static constexpr auto readers = union_readers<U, N>(std::make_index_sequence<variant_count<U>>{});
  Kind kind = kind_of(n);
  std::size_t index = 0;
  bool positional = false;
  if (kind == Kind::object) {
    bool have_tag = false;
    Status s = for_each_member(n, [&](std::string_view key, const N& member) -> Status {
      if (key != Union<U>::tag) return {};
      if (have_tag) return std::unexpected(duplicate_field(member, Union<U>::tag));
      have_tag = true;
      return read_union_tag<U>(member, index);
    });
    if (s && !have_tag) s = std::unexpected(failure_at_close(n, missing_field_message(Union<U>::tag)));
    if (!s) {
      place(n, s.error());
      return s;
    }
  } else if (kind == Kind::array) {
    positional = true;
    bool have_tag = false;
    Status s = for_each_element(n, [&](const N& element, std::size_t i) -> Status {
      if (i != 0) return {};
      have_tag = true;
      return read_union_tag<U>(element, index);
    });
    if (s && !have_tag) s = std::unexpected(failure_at_close(n, missing_field_message(Union<U>::tag)));
    if (!s) {
      place(n, s.error());
      return s;
    }
  } else {
    return std::unexpected(invalid_type(n, expecting));
  }
  Status s;
  if constexpr (std::is_same_v<N, TextRef>) {
    s = readers[index](TextRef{n.tree, n.index, false}, out, positional);
    if (!s) {
      s.error().offset.reset();
      s.error().stood = n.positioned ? std::optional<std::size_t>{n.node().end} : std::nullopt;
    }
  } else {
    s = readers[index](n, out, positional);
  }
  return s;
}

}  // namespace detail

Error to_error(const TextTree& tree, Failure failure);
inline Error to_error(Failure failure) { return Error{std::move(failure.message), std::nullopt}; }

// Reads a T from a Value. Failures carry no position.
template <class T>
std::expected<T, Error> read(const Value& value) {
  T out{};
  Status s = read_into(ValueNode{&value}, out);
  if (!s) return std::unexpected(to_error(std::move(s.error())));
  return out;
}

// Reads a T from a text already read into a tree, as read_text does. A caller that answers
// malformed text apart from text of the wrong shape checks tree.error (syntax_error says it)
// and then reads from the same tree, so the text is read once.
template <class T>
std::expected<T, Error> read_tree(const TextTree& tree) {
  if (tree.nodes.empty()) return std::unexpected(to_error(tree, syntax_failure(tree)));
  T out{};
  Status s = read_into(TextRef{&tree, 0, true}, out);
  if (!s) return std::unexpected(to_error(tree, std::move(s.error())));
  if (tree.error) return std::unexpected(to_error(tree, syntax_failure(tree)));
  return out;
}

// The syntax error of a tree read from malformed text, with its position.
inline Error syntax_error(const TextTree& tree) { return to_error(tree, syntax_failure(tree)); }

// Reads a T from a whole text (whitespace may follow, anything else fails with
// "trailing characters"). Failures say where reading stopped.
template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  return read_tree<T>(parse_tree(text, true));
}

// Reads a T from the start of a text and says where it ended; the caller decides what
// may follow.
template <class T>
struct TextPrefix {
  T value;
  std::size_t end = 0;
};
template <class T>
std::expected<TextPrefix<T>, Error> read_text_prefix(std::string_view text) {
  TextTree tree = parse_tree(text, false);
  if (tree.nodes.empty()) return std::unexpected(to_error(tree, syntax_failure(tree)));
  TextPrefix<T> out{};
  Status s = read_into(TextRef{&tree, 0, true}, out.value);
  if (!s) return std::unexpected(to_error(tree, std::move(s.error())));
  if (tree.error) return std::unexpected(to_error(tree, syntax_failure(tree)));
  out.end = tree.end;
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing.

template <class T>
void write(Writer& writer, const T& value);

namespace detail {

template <class M>
bool is_empty_member(const M& member) {
  if constexpr (IsOptional<M>::value)
    return !member.has_value();
  else if constexpr (std::is_same_v<M, bool>)
    return !member;
  else if constexpr (requires { member.empty(); })
    return member.empty();
  else
    return false;
}

}  // namespace detail

// Writes the members `fields` describe (a tuple of field(...)), in their order, into an
// object the caller has opened. For a second shape of a type that has a record already, or
// a part of an answer that the caller extends with members of its own:
//   constexpr auto summary = std::make_tuple(json::field("id", &Manifest::id), ...);
//   writer.begin_object();
//   json::write_members(writer, manifest, summary);
//   writer.key("types"); ...
template <class T, class Fields>
void write_members(Writer& writer, const T& value, const Fields& fields) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = value.*(f.member);
              if (f.options.omit_when_empty && detail::is_empty_member(member)) return;
              writer.key(f.name);
              kestu::json::write(writer, member);
            }(),
            ...);
      },
      fields);
}

// Writes a record's members, as its description orders them, into an object the caller
// has opened (and may extend before closing it).
template <class T>
  requires HasRecord<T>
void write_members(Writer& writer, const T& value) {
  write_members(writer, value, Record<T>::fields);
}

template <class T>
void write(Writer& writer, const T& value) {
  if constexpr (HasCustom<T>) {
    Custom<T>::write(writer, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    writer.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.f64(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    writer.value(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      write(writer, *value);
    else
      writer.null();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    writer.begin_array();
    for (const auto& element : value) write(writer, element);
    writer.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    writer.begin_object();
    for (const auto& [key, member] : value) {
      writer.key(key);
      write(writer, member);
    }
    writer.end_object();
  } else if constexpr (HasRecord<T>) {
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  } else if constexpr (HasEnum<T>) {
    for (const auto& [item, name] : Enum<T>::names)
      if (item == value) {
        writer.string(name);
        return;
      }
    writer.null();  // a value outside the declared names has no spelling
  } else if constexpr (HasUnion<T>) {
    writer.begin_object();
    writer.key(Union<T>::tag);
    writer.string(Union<T>::variants[value.index()].tag);
    std::visit(
        [&](const auto& alternative) {
          using Alternative = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (HasCustom<Alternative>)
            Custom<Alternative>::write_members(writer, alternative);
          else
            write_members(writer, alternative);
        },
        value);
    writer.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

template <class T>
std::string to_text(const T& value, bool pretty = false) {
  std::string out;
  Writer writer{out, pretty};
  write(writer, value);
  return out;
}

// A Value holding what to_text writes (member order is then by name, as in every Value).
Value to_value_from_text(std::string_view text);
template <class T>
Value to_value(const T& value) {
  return to_value_from_text(to_text(value));
}

// The name an enum value is written as ("" for a value outside the declared names).
template <class T>
  requires HasEnum<T>
constexpr std::string_view enum_name(T value) {
  for (const auto& [item, name] : Enum<T>::names)
    if (item == value) return name;
  return {};
}

}  // namespace kestu::json
