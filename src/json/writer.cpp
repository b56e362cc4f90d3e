// JSON text writer: compact and pretty forms, shortest floats, and the byte size of the
// compact form without building it.

#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.hpp"

namespace kestu::json {
namespace {

// Turns a JSON Value, or a sequence of Writer calls, into text appended to a string. One recursive
// function walks a Value and sends strings and floats to shared append helpers, which the Writer
// also uses, so both routes give the same escapes and number layout. A parallel recursion computes
// the compact length by the same rules, so any change to escaping, number layout or separators
// must be made on both sides. The Writer keeps a stack of open containers and a flag for a key
// awaiting its value; commas and line breaks follow from these, so begin and end calls must
// balance.
constexpr char hex_digits[] = "0123456789abcdef";

// Escape needed for a byte: 0 none, 'u' as \u00xx, else the letter after the backslash.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  // The short forms must come after the loop, which has already marked these control characters
  // 'u'.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto escapes = make_escapes();

// Writes the shortest decimal digits of a finite, non-zero |value| in the layout of the
// ryu "pretty" form: plain notation with ".0" for magnitudes up to 1e16 and down to 1e-5,
// exponent notation ("1e16", "1.5e-7") beyond.
std::size_t format_finite(char* out, double value) {
  char* p = out;
  // signbit also sees the sign of negative zero, so -0.0 is written as "-0.0".
  if (std::signbit(value)) *p++ = '-';
  double magnitude = std::fabs(value);
  if (magnitude == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p - out) + 3;
  }
  char sci[40];
  // Without a precision argument, to_chars yields the fewest digits that read back to the same
  // double, at most 17, so both buffers have room to spare.
  auto result = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
  // sci is "d[.ddd]e[+-]xx": collect the digits and the exponent of the first digit.
  char digits[24];
  int length = 0;
  const char* s = sci;
  for (; s < result.ptr && *s != 'e'; ++s)
    if (*s != '.') digits[length++] = *s;
  ++s;  // 'e'
  // to_chars writes a sign after the 'e' even for positive exponents, so one character is skipped
  // either way.
  bool negative = *s == '-';
  ++s;
  int exponent = 0;
  for (; s < result.ptr; ++s) exponent = exponent * 10 + (*s - '0');
  if (negative) exponent = -exponent;
  int k = exponent - (length - 1);  // value = digits * 10^k
  int kk = length + k;              // 10^(kk-1) <= value < 10^kk
  // Whole numbers whose digits end at or before the decimal point: 1500.0 gives digits "15", k = 2
  // and kk = 4, so two zeros are padded and the result is "1500.0". 1e16 has kk = 17 and falls
  // through to exponent notation.
  if (0 <= k && kk <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
    for (int i = length; i < kk; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 1234.5 gives "12345" with kk = 4, hence "1234" then "5".
    std::memcpy(p, digits, static_cast<std::size_t>(kk));
    p += kk;
    *p++ = '.';
    std::memcpy(p, digits + kk, static_cast<std::size_t>(length - kk));
    p += length - kk;
  } else if (-5 < kk && kk <= 0) {
    *p++ = '0';
    *p++ = '.';
    // Small fractions need -kk zeros after the point: 0.00123 has digits "123" and kk = -2, giving
    // "0.00123".
    for (int i = kk; i < 0; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
      p += length - 1;
    }
    *p++ = 'e';
    // The exponent is written afresh as an integer, which drops the plus sign and the zero padding
    // of the scientific form: "1e+16" becomes "1e16".
    auto r = std::to_chars(p, p + 8, kk - 1);
    p = r.ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// Must agree with append_string: two quotes, then 1, 2 or 6 bytes per input byte. An 'a', a
// newline and a 0x01 byte come to 2 + 1 + 2 + 6 = 11.
std::size_t string_size(std::string_view text) {
  std::size_t size = 2;
  for (unsigned char c : text) {
    char e = escapes[c];
    size += e == 0 ? 1 : e == 'u' ? 6 : 2;
  }
  return size;
}

std::size_t unsigned_size(std::uint64_t v) {
  // Starting at one digit makes zero count as 1.
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void write_value(std::string& out, const Value& value, bool pretty, std::size_t indent);

void newline(std::string& out, std::size_t indent) {
  out += '\n';
  out.append(indent * 2, ' ');
}

// Appends the value at nesting depth `indent`, recursing one level deeper for each container. The
// caller has already placed any line break before the value; this function only breaks lines
// inside containers.
void write_value(std::string& out, const Value& value, bool pretty, std::size_t indent) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get_ref<const bool&>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_ref<const std::uint64_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_ref<const std::int64_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_float:
      append_f64(out, value.get_ref<const double&>());
      return;
    case Value::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      // Binary values never come from JSON text; write their bytes as an array of numbers.
      {
        // Going through a temporary array gives the bytes the same separators and pretty layout as
        // any other array.
        Value bytes = Value::array();
        for (auto b : value.get_binary()) bytes.push_back(static_cast<std::uint64_t>(b));
        write_value(out, bytes, pretty, indent);
      }
      return;
    case Value::value_t::array: {
      const auto& array = value.get_ref<const Value::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& element : array) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        write_value(out, element, pretty, indent + 1);
      }
      // An empty container gets no inner line break, so it stays "[]" in the pretty form too.
      if (pretty && !array.empty()) newline(out, indent);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& object = value.get_ref<const Value::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        append_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, member, pretty, indent + 1);
      }
      if (pretty && !object.empty()) newline(out, indent);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_f64(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, so they become null; compact_size counts 4 for the
  // same case.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  out.append(buf, format_finite(buf, value));
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

// Copies stretches of plain bytes in one append and breaks off only at a byte that needs an
// escape. `run` marks where the uncopied stretch begins; for a"b the loop appends a and \", and
// the append after it adds b.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
    unsigned char c = static_cast<unsigned char>(text[i]);
    char e = escapes[c];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (e == 'u') {
      out += "u00";
      out += hex_digits[c >> 4];
      out += hex_digits[c & 0xF];
    } else {
      out += e;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string write(const Value& value) {
  std::string out;
  // Sizing first is far cheaper than regrowing a large text while writing it.
  out.reserve(compact_size(value));
  write_value(out, value, false, 0);
  return out;
}
void write_to(std::string& out, const Value& value) { write_value(out, value, false, 0); }
std::string write_pretty(const Value& value) {
  std::string out;
  // Half as much again is only an estimate for line breaks and indentation; the string still grows
  // if the pretty text is longer.
  out.reserve(compact_size(value) * 3 / 2);
  write_value(out, value, true, 0);
  return out;
}

// Length in bytes of what write_value appends with `pretty` off, found by the same recursion but
// without building the text of strings or containers.
std::size_t compact_size(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return 4;
    case Value::value_t::boolean:
      return value.get_ref<const bool&>() ? 4 : 5;
    case Value::value_t::number_unsigned:
      return unsigned_size(value.get_ref<const std::uint64_t&>());
    case Value::value_t::number_integer: {
      std::int64_t v = value.get_ref<const std::int64_t&>();
      // Negating in unsigned arithmetic keeps the smallest int64 from overflowing: its magnitude
      // has 19 digits, plus one for the minus sign.
      return v < 0 ? 1 + unsigned_size(0 - static_cast<std::uint64_t>(v)) : unsigned_size(static_cast<std::uint64_t>(v));
    }
    case Value::value_t::number_float: {
      double v = value.get_ref<const double&>();
      if (!std::isfinite(v)) return 4;
      char buf[40];
      return format_finite(buf, v);
    }
    case Value::value_t::string:
      return string_size(value.get_ref<const std::string&>());
    case Value::value_t::binary: {
      std::size_t size = 2;
      const auto& bytes = value.get_binary();
      for (auto b : bytes) size += unsigned_size(b);
      // One comma fewer than elements; the empty check keeps the unsigned subtraction from
      // wrapping. Bytes 1 and 255 give 2 + 1 + 3 + 1 = 7, the length of "[1,255]".
      if (!bytes.empty()) size += bytes.size() - 1;
      return size;
    }
    case Value::value_t::array: {
      const auto& array = value.get_ref<const Value::array_t&>();
      std::size_t size = 2;
      for (const auto& element : array) size += compact_size(element);
      if (!array.empty()) size += array.size() - 1;
      return size;
    }
    case Value::value_t::object: {
      const auto& object = value.get_ref<const Value::object_t&>();
      std::size_t size = 2;
      // The 1 is the colon, which has no space after it in the compact form.
      for (const auto& [key, member] : object) size += string_size(key) + 1 + compact_size(member);
      if (!object.empty()) size += object.size() - 1;
      return size;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Streaming writer.

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_members) out += ',';
  level.has_members = true;
  if (pretty) newline(out, levels_.size());
}

void Writer::begin_object() {
  before_value();
  out += '{';
  levels_.push_back({});
}
void Writer::end_object() {
  // Needs a matching begin call, since it reads the innermost level. That level is popped before
  // the line break so that the bracket lines up with the container's parent depth.
  bool had = levels_.back().has_members;
  levels_.pop_back();
  if (pretty && had) newline(out, levels_.size());
  out += '}';
}
void Writer::begin_array() {
  before_value();
  out += '[';
  levels_.push_back({});
}
void Writer::end_array() {
  bool had = levels_.back().has_members;
  levels_.pop_back();
  if (pretty && had) newline(out, levels_.size());
  out += ']';
}
// The name takes the comma and line break of the whole member; the flag then makes the next value
// follow the colon directly. Exactly one value must follow before the next key or end_object.
void Writer::key(std::string_view name) {
  before_value();
  append_string(out, name);
  out += pretty ? ": " : ":";
  after_key_ = true;
}
void Writer::null() {
  before_value();
  out += "null";
}
void Writer::boolean(bool value) {
  before_value();
  out += value ? "true" : "false";
}
void Writer::i64(std::int64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}
void Writer::u64(std::uint64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}
void Writer::f64(double value) {
  before_value();
  append_f64(out, value);
}
void Writer::string(std::string_view text) {
  before_value();
  append_string(out, text);
}
void Writer::string_or_null(const std::optional<std::string>& text) {
  if (text)
    string(*text);
  else
    null();
}
void Writer::i64_or_null(std::optional<std::int64_t> value) {
  if (value)
    i64(*value);
  else
    null();
}
// The text goes in unchecked and is not re-indented, so it must be one complete JSON value.
void Writer::raw(std::string_view json_text) {
  before_value();
  out += json_text;
}
void Writer::value(const Value& value) {
  before_value();
  // The number of open containers serves as the starting indent, so a nested Value lines up with
  // the streamed text around it.
  write_value(out, value, pretty, levels_.size());
}

}  // namespace kestu::json
