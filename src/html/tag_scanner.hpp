#pragma once
// The one HTML tag scanner of the code base. Rich-text passes and the Foundry sanitiser work
// on byte ranges of stored HTML without building a tree: they walk the markup with
// `next_markup` (markup_walker.hpp), which reads each tag with `next_html_tag`.
//
// Tags are read by the HTML tokenizer's rules, so that what the server takes for a tag, an
// attribute or a value is what the reader's browser takes for one: names lower-cased,
// quoted values running to their closing quote whatever they hold, and attribute values
// compared after their character references are decoded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestu::html {

// Tab, line feed, form feed, carriage return and space; vertical tab is not one of them.
inline bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle);

// The byte length of the White_Space character at text[i], or 0 when there is none.
std::size_t unicode_space_length(std::string_view text, std::size_t i);

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct HtmlTag {
  std::string name;             // ASCII-lowercased
  bool closing = false;         // began with "</"
  bool self_closing = false;    // the last separator before '>' was '/'
  std::size_t end = 0;          // just after the final '>'
  // First valued attribute of each name; values have their character references decoded.
  std::optional<std::string> id;          // trimmed
  std::optional<std::string> class_name;  // as decoded, not trimmed
  std::optional<std::string> lang;        // data-lang, trimmed and ASCII-lowercased
  std::optional<std::string> mention;     // data-mention, trimmed
  // data-* attributes in order (names lowercased, values decoded), at most `max_data_attributes`.
  std::vector<std::pair<std::string, std::string>> data;
  bool secret = false;                    // some class attribute holds the token "secret"
  std::optional<ByteRange> secret_attr;   // the first class attribute that holds it, whole
  std::vector<ByteRange> more_secret_attrs;  // further class attributes that hold it

  // The value of the first data-* attribute of that (lower-case) name.
  const std::string* data_value(std::string_view name) const;
};

inline constexpr std::size_t max_data_attributes = 16;

// Reads the tag whose '<' is at `lt` (the caller guarantees the byte). Nothing when no tag
// begins there (the '<' is not followed by a letter, or by '/' and a letter) or when the text
// ends inside the tag.
std::optional<HtmlTag> next_html_tag(std::string_view text, std::size_t lt);

// One attribute of a tag as written, in order, repeats included: the name ASCII-lowercased,
// the value with its character references decoded (empty and `valued` false for a bare name).
struct TagAttribute {
  std::string name;
  std::string value;
  bool valued = false;
  bool operator==(const TagAttribute&) const = default;
};

// Every attribute of the tag whose '<' is at `lt`; nothing when no tag is read there.
std::vector<TagAttribute> tag_attributes(std::string_view text, std::size_t lt);

// The thirteen void elements of HTML. A non-void element written in self-closing form is an
// opening tag, as browsers read it: its content follows.
bool is_void_element(const HtmlTag& tag);
bool is_void_element_name(std::string_view lower_name);

// Whether `class_value` holds `lower_token` as a whole whitespace-separated token, ignoring
// ASCII case.
bool class_has_token(std::string_view class_value, std::string_view lower_token);

}  // namespace kestu::html
