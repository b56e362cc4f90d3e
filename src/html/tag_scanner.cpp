/*
 * Reads a single tag from a given '<', moving one index forward over the name and then over each
 * attribute until a '>' outside quotes. read_tag does this for both public readers: next_html_tag
 * wants only the HtmlTag, which record_attribute fills, while tag_attributes also collects the
 * full list, so the two agree on where a value begins and ends. Nothing is kept between calls, and
 * offsets count from the start of the whole text, not from the tag.
 */
#include "html/tag_scanner.hpp"

#include <array>

#include "html/char_refs.hpp"
#include "shared/unicode.hpp"

namespace kestu::html {
namespace {

// The size must follow the list: a larger one would leave empty names at the end, and an empty
// argument would then count as void.
constexpr std::array<std::string_view, 13> void_names = {"area", "base",  "br",   "col",    "embed", "hr",  "img",
                                                         "input", "link", "meta", "source", "track", "wbr"};

void record_attribute(HtmlTag& tag, std::string_view text, std::size_t name_begin, std::size_t name_end,
                      std::size_t value_begin, std::size_t value_end, std::size_t attr_end) {
  std::string_view name = text.substr(name_begin, name_end - name_begin);
  std::string_view raw = text.substr(value_begin, value_end - value_begin);
  // Every class attribute is searched for the token, though only the first supplies class_name.
  // For class="a" class="x secret" the name is "a", secret is true and the range is that of the
  // second attribute.
  if (equals_ignoring_ascii_case(name, "class")) {
    std::string value = decode_attribute_value(raw);
    if (class_has_token(value, "secret")) {
      tag.secret = true;
      ByteRange range{name_begin, attr_end};
      if (!tag.secret_attr) tag.secret_attr = range;
      else tag.more_secret_attrs.push_back(range);
    }
    if (!tag.class_name) tag.class_name = std::move(value);
    return;
  }
  if (equals_ignoring_ascii_case(name, "id")) {
    if (!tag.id) tag.id = std::string(shared::trim_white_space(decode_attribute_value(raw)));
    return;
  }
  // "data-" is five bytes, so at least one more is required and data-=x is passed over.
  if (name.size() < 6 || !equals_ignoring_ascii_case(name.substr(0, 5), "data-")) return;
  std::string lower = ascii_lowercase(name);
  std::string value = decode_attribute_value(raw);
  // These two reads must precede the last line, which moves both strings away. They also stand
  // outside the cap, so a data-lang beyond the sixteenth entry still counts.
  if (lower == "data-lang" && !tag.lang) tag.lang = ascii_lowercase(shared::trim_white_space(value));
  if (lower == "data-mention" && !tag.mention) tag.mention = std::string(shared::trim_white_space(value));
  if (tag.data.size() < max_data_attributes) tag.data.emplace_back(std::move(lower), std::move(value));
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Only the text is folded, so a needle with a capital letter would not be found. An empty needle
// is found in any text.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  if (text.size() < lower_needle.size()) return false;
  char first = lower_needle[0];
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    if (ascii_lower(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && ascii_lower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

std::size_t unicode_space_length(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  std::size_t next = i;
  return shared::is_white_space(shared::next_scalar(text, next)) ? next - i : 0;
}

// The pointer refers into `data` and holds only while the tag lives and that list is unchanged.
const std::string* HtmlTag::data_value(std::string_view wanted) const {
  for (const auto& [name, value] : data) {
    if (name == wanted) return &value;
  }
  return nullptr;
}

bool class_has_token(std::string_view class_value, std::string_view lower_token) {
  std::size_t i = 0;
  while (i < class_value.size()) {
    while (i < class_value.size() && is_html_space(class_value[i])) ++i;
    std::size_t start = i;
    while (i < class_value.size() && !is_html_space(class_value[i])) ++i;
    // The length test drops the empty token that trailing blanks leave behind.
    if (i > start && equals_ignoring_ascii_case(class_value.substr(start, i - start), lower_token)) return true;
  }
  return false;
}

namespace {

// Reads the tag at `lt`; when `all` is given, every attribute is listed in it as well.
std::optional<HtmlTag> read_tag(std::string_view text, std::size_t lt, std::vector<TagAttribute>* all) {
  const std::size_t n = text.size();
  HtmlTag tag;
  std::size_t p = lt + 1;
  if (p < n && text[p] == '/') {
    tag.closing = true;
    ++p;
  }
  if (p >= n || !is_ascii_alpha(text[p])) return std::nullopt;
  // A '<' does not end a name, so "<scr<style>" is one tag named "scr<style".
  std::size_t name_start = p;
  while (p < n && !is_html_space(text[p]) && text[p] != '/' && text[p] != '>') ++p;
  tag.name = ascii_lowercase(text.substr(name_start, p - name_start));

  bool self_closing = false;
  while (true) {
    if (p >= n) return std::nullopt;
    char c = text[p];
    if (is_html_space(c) || c == '/') {
      // The latest separator decides: "<br />" is self-closing, but in "<br/ >" the blank clears
      // the mark again.
      self_closing = c == '/';
      ++p;
      continue;
    }
    if (c == '>') {
      tag.end = p + 1;
      tag.self_closing = self_closing;
      return tag;
    }
    self_closing = false;
    // An attribute name; its first byte belongs to it whatever it is ('=' included).
    std::size_t name_begin = p++;
    while (p < n && !is_html_space(text[p]) && text[p] != '/' && text[p] != '>' && text[p] != '=') ++p;
    std::size_t name_end = p;
    while (p < n && is_html_space(text[p])) ++p;
    if (p >= n) return std::nullopt;
    // `p` already rests on the next name, '/' or '>', which the next round handles.
    // record_attribute is not called, so a bare id leaves room for a later id=b.
    if (text[p] != '=') {  // a bare attribute
      if (all) all->push_back({ascii_lowercase(text.substr(name_begin, name_end - name_begin)), "", false});
      continue;
    }
    ++p;
    while (p < n && is_html_space(text[p])) ++p;
    if (p >= n) return std::nullopt;
    std::size_t value_begin;
    std::size_t value_end;
    if (text[p] == '"' || text[p] == '\'') {
      std::size_t close = text.find(text[p], p + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value_begin = p + 1;
      value_end = close;
      p = close + 1;
    } else {
      // A slash belongs to an unquoted value, so <img src=a/> yields "a/" and is not self-closing.
      value_begin = p;
      while (p < n && !is_html_space(text[p]) && text[p] != '>') ++p;
      value_end = p;
    }
    record_attribute(tag, text, name_begin, name_end, value_begin, value_end, p);
    if (all) {
      all->push_back({ascii_lowercase(text.substr(name_begin, name_end - name_begin)),
                      decode_attribute_value(text.substr(value_begin, value_end - value_begin)), true});
    }
  }
}

}  // namespace

std::optional<HtmlTag> next_html_tag(std::string_view text, std::size_t lt) { return read_tag(text, lt, nullptr); }

std::vector<TagAttribute> tag_attributes(std::string_view text, std::size_t lt) {
  std::vector<TagAttribute> all;
  // read_tag appends as it goes, so entries of a tag that the text cuts off are thrown away here.
  if (!read_tag(text, lt, &all)) all.clear();
  return all;
}

bool is_void_element_name(std::string_view lower_name) {
  for (std::string_view name : void_names) {
    if (name == lower_name) return true;
  }
  return false;
}

bool is_void_element(const HtmlTag& tag) { return is_void_element_name(tag.name); }

}  // namespace kestu::html
