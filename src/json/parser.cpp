// JSON text reader. Error texts and the place each error is reported at follow the
// reader our clients already know (serde_json): an error raised while looking at a byte
// counts that byte as read ("peek" errors), one raised after consuming input counts what
// was consumed.

#include <charconv>
#include <cstring>
#include <limits>

#include "json/json.hpp"
#include "json/text_tree.hpp"

namespace kestu::json {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

// A failure as a byte offset; the line and column are worked out once, in error(), so the scanning
// code never counts lines.
struct Fault {
  std::string_view message;
  std::size_t offset;
};

// JSON's four whitespace bytes. std::isspace would also take \v and \f and depends on the locale.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must pass a code point up to 0x10FFFF that is no surrogate; parse_escape has sorted
// those out. Example: U+00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at p (p[0] >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  // Tests the bound before reading, so a sequence cut off by the end of the text gives 0 and no
  // read past it.
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Value for a float text whose conversion left the double range: a huge magnitude is an
// error, a tiny one is zero.
bool float_overflows(std::string_view number) {
  // The conversion has already failed for range, so the value is either huge or tiny, and the sign
  // of its decimal exponent tells which. 1e400 has its first digit at exponent 0, and 0 + 400 > 0
  // means overflow; 0.001e-400 has it at -3, and -403 means zero.
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long leading = 0;  // decimal exponent of the first significant digit
  bool found = false;
  long long digits_before_point = 0;
  long long zeros_after_point = 0;
  bool after_point = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    char c = number[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!found && c == '0') {
      if (after_point) ++zeros_after_point;
      continue;
    }
    if (!found) {
      found = true;
      // 0.001 has two zeros between the point and its first digit, so that digit is at -(2 + 1) =
      // -3.
      if (after_point) leading = -(zeros_after_point + 1);
    }
    if (!after_point) ++digits_before_point;
  }
  if (!found) return false;
  if (digits_before_point > 0) leading = digits_before_point - 1;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      exponent = exponent * 10 + (number[i] - '0');
      if (exponent > 100000000) break;  // far beyond either end of the range
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent > 0;
}

// Recursive-descent reader that passes what it finds to the sink as calls in text order, with byte
// offsets: begin and end around a container, key before the member's value. A method that reads
// something leaves index just behind it. When one returns false, failure is set, the sink may hold
// a partial result, and the callers return at once so that the first failure is the one reported.
template <class Sink>
struct Parser {
  std::string_view text;
  Sink& sink;
  std::size_t index = 0;
  std::size_t depth = 0;
  // One buffer for all strings that need decoding. A view of it holds until the next string with
  // an escape, so a sink has to copy what it keeps.
  std::string scratch;

  bool at_end() const { return index >= text.size(); }
  char peek() const { return text[index]; }
  // Errors are kept here and reading unwinds with false.
  Fault failure{};
  // Error counting the byte being looked at as read.
  bool peek_fault(std::string_view message) {
    // At the end of the text there is no byte to count, so the offset stops at the length: empty
    // input gives 0, while `[1 2]` stops at index 3 and gives 4.
    failure = {message, std::min(text.size(), index + 1)};
    return false;
  }
  bool fault(std::string_view message) {
    failure = {message, index};
    return false;
  }

  // The hot scanning loops count in a local, so the position is not stored at every step.
  bool skip_space() {
    std::size_t i = index;
    while (i < text.size() && is_space(text[i])) ++i;
    index = i;
    return i < text.size();
  }

  bool parse_value() {
    if (!skip_space()) return peek_fault(eof_value);
    std::size_t start = index;
    switch (peek()) {
      case 'n':
        ++index;
        if (!parse_ident("ull")) return false;
        sink.null(start, index);
        return true;
      case 't':
        ++index;
        if (!parse_ident("rue")) return false;
        sink.boolean(true, start, index);
        return true;
      case 'f':
        ++index;
        if (!parse_ident("alse")) return false;
        sink.boolean(false, start, index);
        return true;
      case '-':
        // The sign is consumed here and the digits are not, so parse_number starts at the first
        // digit either way; start still includes the sign.
        ++index;
        return parse_number(false, start);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true, start);
      case '"': {
        ++index;
        std::string_view decoded;
        if (!parse_string(decoded)) return false;
        sink.string(decoded, start, index);
        return true;
      }
      case '[':
        return parse_array();
      case '{':
        return parse_object();
      default:
        return peek_fault(expected_value);
    }
  }

  // Called behind the first letter. The byte after the word is not looked at: in `nullx` the x is
  // left for the caller, which reports it by its own rules.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fault(eof_value);
      char c = text[index++];
      if (c != expected) return fault(expected_ident);
    }
    return true;
  }

  void skip_digits() {
    std::size_t i = index;
    while (i < text.size() && is_digit(text[i])) ++i;
    index = i;
  }

  bool parse_number(bool positive, std::size_t start) {
    if (at_end()) return fault(eof_value);
    char first = text[index++];
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return peek_fault(invalid_number);
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      return fault(invalid_number);
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++index;
      std::size_t digits_start = index;
      skip_digits();
      if (index == digits_start) return at_end() ? peek_fault(eof_value) : peek_fault(invalid_number);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++index;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index;
      if (at_end()) return fault(eof_value);
      char c = text[index++];
      if (!is_digit(c)) return fault(invalid_number);
      skip_digits();
    }
    if (!is_float) {
      std::size_t digits_start = positive ? start : start + 1;
      std::string_view digits(text.data() + digits_start, index - digits_start);
      std::uint64_t magnitude = 0;
      bool fits = true;
      if (digits.size() < 20) {  // at most 19 digits: always within u64
        for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      } else {
        fits = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{};
      }
      if (fits) {
        if (positive) {
          // 2^63 itself is let through, as it is the magnitude of the lowest i64.
          sink.u64(magnitude, start, index);
        } else if (magnitude == 0 || magnitude > std::uint64_t{1} << 63) {
          // -0 and integers below the i64 range are floats, as the established reader has them.
          sink.f64(-static_cast<double>(magnitude), start, index);
        } else {
          // Negated while unsigned, because 2^63 has no positive i64: 0 - 2^63 wraps to 2^63,
          // whose bits are the lowest i64, and 0 - 5 wraps to the bits of -5.
          sink.i64(static_cast<std::int64_t>(0 - magnitude), start, index);
        }
        return true;
      }
      // Beyond the u64 range: read as a float.
    }
    std::string_view number = text.substr(start, index - start);
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars gives the same code for too large and too small and leaves value alone, so the
    // text has to decide. 1e400 is refused, and -1e-400 becomes -0.0, keeping its sign.
    if (ec == std::errc::result_out_of_range) {
      if (float_overflows(number)) return fault(number_out_of_range);
      value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc{} || ptr != number.data() + number.size()) {
      return fault(invalid_number);
    }
    sink.f64(value, start, index);
    return true;
  }

  bool hex_escape(std::uint32_t& out) {
    if (text.size() - index < 4) {
      index = text.size();
      return fault(eof_string);
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_value(text[index + i]);
      if (v < 0) {
        index += 4;
        return fault(invalid_escape);
      }
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    index += 4;
    out = n;
    return true;
  }

  bool parse_escape() {
    if (at_end()) return fault(eof_string);
    char c = text[index++];
    switch (c) {
      case '"': scratch += '"'; return true;
      case '\\': scratch += '\\'; return true;
      case '/': scratch += '/'; return true;
      case 'b': scratch += '\b'; return true;
      case 'f': scratch += '\f'; return true;
      case 'n': scratch += '\n'; return true;
      case 'r': scratch += '\r'; return true;
      case 't': scratch += '\t'; return true;
      case 'u': {
        std::uint32_t n = 0;
        if (!hex_escape(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fault(lone_surrogate);
        if (n < 0xD800 || n > 0xDBFF) {
          append_utf8(scratch, n);
          return true;
        }
        if (at_end()) return fault(eof_string);
        if (text[index] != '\\') {
          ++index;
          return fault(unexpected_end_of_hex);
        }
        ++index;
        if (at_end()) return fault(eof_string);
        if (text[index] != 'u') {
          ++index;
          return fault(unexpected_end_of_hex);
        }
        ++index;
        std::uint32_t low = 0;
        if (!hex_escape(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fault(lone_surrogate);
        // Each half carries ten bits. For d83d de00: 0x3D << 10 is 0xF400, with 0x200 it is
        // 0xF600, and adding 0x10000 gives U+1F600.
        append_utf8(scratch, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
        return true;
      }
      default:
        return fault(invalid_escape);
    }
  }

  // After the opening quote; leaves index behind the closing quote. The decoded text is a
  // view into the input when there was nothing to decode, else into `scratch`.
  bool parse_string(std::string_view& decoded) {
    // Read as unsigned, since char may be signed and bytes from 0x80 up would then compare below
    // 0x20.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = bytes + text.size();
    // Start of the bytes not yet copied to scratch. With no escape it stays just behind the
    // opening quote, and the whole string is one view.
    std::size_t run_start = index;
    bool escaped = false;
    // Bad UTF-8 is remembered and reported behind the closing quote, so a wrong escape, a control
    // character or a missing quote later in the string is reported instead.
    bool bad_utf8 = false;
    for (;;) {
      // Fast scan over plain ASCII.
      while (index < text.size()) {
        unsigned char c = bytes[index];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++index;
      }
      if (index >= text.size()) return fault(eof_string);
      unsigned char c = bytes[index];
      if (c == '"') {
        if (escaped) {
          scratch.append(text.data() + run_start, index - run_start);
          decoded = scratch;
        } else {
          decoded = text.substr(run_start, index - run_start);
        }
        ++index;
        if (bad_utf8) return fault(invalid_code_point);
        return true;
      }
      if (c == '\\') {
        // Emptied once per string; later escapes go on appending. In a\nb the a is copied first,
        // then the newline, and run_start moves to the b.
        if (!escaped) {
          scratch.clear();
          escaped = true;
        }
        scratch.append(text.data() + run_start, index - run_start);
        ++index;
        if (!parse_escape()) return false;
        run_start = index;
        continue;
      }
      if (c < 0x20) {
        ++index;
        return fault(control_character);
      }
      std::size_t length = utf8_sequence(bytes + index, end);
      if (length == 0) {
        bad_utf8 = true;
        length = 1;
      }
      index += length;
    }
  }

  bool enter() {
    // Runs before the bracket is consumed, and bounds how deep parse_value and the containers can
    // call each other. depth is not put back on a failure, as reading ends there.
    if (++depth > max_depth) return peek_fault(recursion_limit);
    return true;
  }

  bool parse_array() {
    if (!enter()) return false;
    sink.begin_array(index);
    ++index;
    bool first = true;
    for (;;) {
      if (!skip_space()) return peek_fault(eof_list);
      // Reached at the start and after an element, so this one test ends both empty and filled
      // arrays.
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return peek_fault(expected_list_comma);
        ++index;
        if (!skip_space()) return peek_fault(eof_value);
        // Has to come before parse_value, which would report the bracket as "expected value".
        if (peek() == ']') return peek_fault(trailing_comma);
      }
      first = false;
      if (!parse_value()) return false;
    }
    ++index;
    --depth;
    sink.end_array(index);
    return true;
  }

  bool parse_object() {
    if (!enter()) return false;
    sink.begin_object(index);
    ++index;
    bool first = true;
    for (;;) {
      if (!skip_space()) return peek_fault(eof_object);
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return peek_fault(expected_object_comma);
        ++index;
        if (!skip_space()) return peek_fault(eof_value);
        if (peek() == '}') return peek_fault(trailing_comma);
      }
      if (peek() != '"') return peek_fault(key_must_be_string);
      first = false;
      ++index;
      std::string_view key;
      if (!parse_string(key)) return false;
      sink.key(key, index);
      // A text ending after the name is an unfinished object, but one ending after the colon is an
      // unfinished value, which parse_value reports.
      if (!skip_space()) return peek_fault(eof_object);
      if (peek() != ':') return peek_fault(expected_colon);
      ++index;
      if (!parse_value()) return false;
    }
    ++index;
    --depth;
    sink.end_object(index);
    return true;
  }

  // The value at the start; with `whole`, only whitespace may follow.
  bool run(bool whole) {
    if (!parse_value()) return false;
    if (whole && skip_space()) return peek_fault(trailing_characters);
    return true;
  }

  Error error() const { return Error{std::string{failure.message}, position_at(text, failure.offset)}; }
};

// Builds a Value directly.
struct ValueSink {
  Value root;
  // The pointers stay good because a container grows only while it is the innermost: its parent's
  // vector cannot move it until it is closed.
  std::vector<Value*> open;  // containers being filled, innermost last
  // Map nodes do not move when others are added, so the slot stays put until the value arrives.
  Value* member = nullptr;   // inside an object: the slot of the member just named

  // Places a read value: as the root, behind the open array's elements, or in the member
  // just named. Built in place, as a million-element array makes a million of them.
  template <class V>
  Value& put(V&& v) {
    if (open.empty()) return root = Value(std::forward<V>(v));
    Value& top = *open.back();
    if (top.is_array()) return top.get_ref<Value::array_t&>().emplace_back(std::forward<V>(v));
    return *member = Value(std::forward<V>(v));
  }
  void null(std::size_t, std::size_t) { put(nullptr); }
  void boolean(bool v, std::size_t, std::size_t) { put(v); }
  void u64(std::uint64_t v, std::size_t, std::size_t) { put(v); }
  void i64(std::int64_t v, std::size_t, std::size_t) { put(v); }
  void f64(double v, std::size_t, std::size_t) { put(v); }
  void string(std::string_view v, std::size_t, std::size_t) { put(std::string{v}); }
  void begin_array(std::size_t) { open.push_back(&put(Value::array())); }
  void end_array(std::size_t) { open.pop_back(); }
  void begin_object(std::size_t) { open.push_back(&put(Value::object())); }
  void end_object(std::size_t) { open.pop_back(); }
  // The member's slot is made (or found) at once: the name may live in the parser's
  // scratch space, which the value reuses.
  void key(std::string_view k, std::size_t) {
    auto& object = open.back()->get_ref<Value::object_t&>();
    // The lookup takes the view itself and its result doubles as the hint: a std::string is made
    // only for a new name, and the map is searched once.
    auto it = object.lower_bound(k);
    if (it != object.end() && it->first == k)
      it->second = nullptr;  // a repeated member keeps its later value
    else
      it = object.emplace_hint(it, std::string{k}, nullptr);
    member = &it->second;
  }
};

// Builds the positioned tree.
struct TreeSink {
  TextTree& tree;
  std::vector<std::uint32_t> open;
  bool in_object = false;        // whether the innermost open container is an object
  TextNode::Span pending_key{};  // the name of the member whose value comes next

  static std::uint32_t offset(std::size_t at) { return static_cast<std::uint32_t>(at); }

  // Gives the start and length of the copy in tree.strings. Escaped and plain texts are both
  // copied, so the span holds after scratch is reused.
  TextNode::Span keep(std::string_view decoded) {
    TextNode::Span span{offset(tree.strings.size()), offset(decoded.size())};
    tree.strings.append(decoded);
    return span;
  }

  // A node whose subtree ends with it; containers are finished again when they close.
  TextNode& add(Kind kind, std::size_t start, std::size_t end) {
    auto& nodes = tree.nodes;
    TextNode& node = nodes.emplace_back();
    node.kind = kind;
    node.start = offset(start);
    node.end = offset(end);
    // Taken after the node was added, so it is the index just behind it: a leaf at 3 has next 4.
    node.next = offset(nodes.size());
    if (in_object) node.key = pending_key;
    return node;
  }
  void null(std::size_t s, std::size_t e) { add(Kind::null, s, e); }
  void boolean(bool v, std::size_t s, std::size_t e) { add(Kind::boolean, s, e).boolean = v; }
  void u64(std::uint64_t v, std::size_t s, std::size_t e) { add(Kind::u64, s, e).u64 = v; }
  void i64(std::int64_t v, std::size_t s, std::size_t e) { add(Kind::i64, s, e).i64 = v; }
  void f64(double v, std::size_t s, std::size_t e) { add(Kind::f64, s, e).f64 = v; }
  void string(std::string_view v, std::size_t s, std::size_t e) {
    TextNode::Span span = keep(v);
    add(Kind::string, s, e).string = span;
  }
  void begin_container(Kind kind, std::size_t s) {
    // complete is false until the bracket is closed, which is how a container cut off by a fault
    // is told from a finished one. The node is added before in_object changes, so it takes its key
    // from the outer object.
    add(kind, s, s).complete = false;
    open.push_back(offset(tree.nodes.size() - 1));
    in_object = kind == Kind::object;
  }
  void end_container(std::size_t e) {
    TextNode& node = tree.nodes[open.back()];
    node.complete = true;
    node.end = offset(e);
    // Its descendants were added behind it, so the current size is the index after the whole
    // subtree. In [1,[2],3] the inner array is node 2 and its 2 is node 3, so its next becomes 4,
    // the node of the 3.
    node.next = offset(tree.nodes.size());
    open.pop_back();
    in_object = !open.empty() && tree.nodes[open.back()].kind == Kind::object;
  }
  void begin_array(std::size_t s) { begin_container(Kind::array, s); }
  void end_array(std::size_t e) { end_container(e); }
  void begin_object(std::size_t s) { begin_container(Kind::object, s); }
  void end_object(std::size_t e) { end_container(e); }
  // Kept at once: a decoded name lives in the parser's scratch space, which the value reuses.
  void key(std::string_view k, std::size_t) { pending_key = keep(k); }

  // Containers left open by a fault end where the text was read to.
  void close_open(std::size_t end) {
    // complete stays false for these; next still has to be set so that walking over siblings skips
    // what was read below them.
    for (std::uint32_t i : open) {
      TextNode& node = tree.nodes[i];
      node.end = offset(end);
      node.next = offset(tree.nodes.size());
    }
    open.clear();
  }
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  ValueSink sink;
  Parser<ValueSink> parser{text, sink, 0, 0, {}};
  if (!parser.run(true)) return std::unexpected(parser.error());
  return std::move(sink.root);
}

std::expected<Prefix, Error> parse_prefix(std::string_view text) {
  ValueSink sink;
  Parser<ValueSink> parser{text, sink, 0, 0, {}};
  if (!parser.run(false)) return std::unexpected(parser.error());
  return Prefix{std::move(sink.root), parser.index};
}

// Every value but the first follows a `[`, `,` or `:`, so counting those bytes bounds the
// nodes a text can hold; reserving that much spares the copies of a growing vector.
std::size_t node_bound(std::string_view text) {
  // Starts at 1 for the root. {"a":[1,2]} has one colon, one bracket and one comma, which gives
  // exactly its four nodes; the same bytes inside strings are counted too and can only make the
  // result larger.
  std::size_t count = 1;
  for (char c : text) count += (c == ',') + (c == '[') + (c == ':');
  return count;
}

TextTree parse_tree(std::string_view text, bool whole) {
  TextTree tree;
  tree.text = text;
  tree.nodes.reserve(node_bound(text));
  TreeSink sink{tree, {}, false, {}};
  Parser<TreeSink> parser{text, sink, 0, 0, {}};
  if (!parser.run(whole)) {
    // Uses where reading stopped, not the fault's offset, which may lie one byte further on.
    sink.close_open(parser.index);
    tree.error = SyntaxError{std::string{parser.failure.message}, parser.failure.offset};
  }
  // Set even when the error lies behind the value: for `[1] x` the root is closed and end is 3.
  if (!tree.nodes.empty() && tree.nodes[0].complete) tree.end = tree.nodes[0].end;
  return tree;
}

std::size_t TextTree::key_end(const TextNode& node) const {
  // Goes back from the value over the colon and whitespace to just behind the name's closing
  // quote: in {"a" : 1} from 7 to 4. The node must be an object's member.
  std::size_t i = node.start;
  while (i > 0 && (is_space(text[i - 1]) || text[i - 1] == ':')) --i;
  return i;
}

Value tree_to_value(const TextTree& tree, std::uint32_t index) {
  const TextNode& node = tree.nodes[index];
  switch (node.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return node.boolean;
    case Kind::u64: return node.u64;
    case Kind::i64: return node.i64;
    case Kind::f64: return node.f64;
    case Kind::string: return std::string{tree.string(node)};
    case Kind::array: {
      Value out = Value::array();
      auto& array = out.get_ref<Value::array_t&>();
      // The first child is the node right behind its parent, and next jumps over a child's own
      // subtree to its sibling.
      for (std::uint32_t i = index + 1; i < node.next; i = tree.nodes[i].next)
        array.push_back(tree_to_value(tree, i));
      return out;
    }
    case Kind::object: {
      Value out = Value::object();
      auto& object = out.get_ref<Value::object_t&>();
      // A repeated name overwrites, as in ValueSink::key, so both readers give the same object.
      for (std::uint32_t i = index + 1; i < node.next; i = tree.nodes[i].next)
        object.insert_or_assign(std::string{tree.key(tree.nodes[i])}, tree_to_value(tree, i));
      return out;
    }
  }
  return nullptr;
}

std::expected<void, Error> expect_end(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size()) return {};
  // i + 1 counts the odd byte as read, as peek_fault does, so the place is the one parse would
  // report.
  return std::unexpected(Error{std::string{trailing_characters}, position_at(text, i + 1)});
}

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      // A newline belongs to the line it ends, so an offset just behind it is column 0 of the next
      // line.
      line_start = i + 1;
    }
  return Position{line, offset - line_start};
}

}  // namespace kestu::json
