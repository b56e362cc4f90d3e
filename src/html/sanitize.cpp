/*
 * Rebuilds HTML from what is allowed: other tags and attributes are left out, and kept start tags
 * are written anew from their parsed parts. sanitize_html walks the pieces from next_markup,
 * copying the text between them and dropping comments and hidden pieces. One optional OpenElement
 * is the state between pieces; while it is set, nothing is written until the tag that ends it has
 * passed. Links, sources and inline styles go through is_safe_url and is_safe_style, and a value
 * refused there costs the attribute, not the tag.
 */
#include "html/sanitize.hpp"

#include <array>
#include <optional>

#include "html/escape.hpp"
#include "html/markup_walker.hpp"
#include "html/tag_scanner.hpp"
#include "shared/unicode.hpp"

namespace kestu::html {
namespace {

// Elements that go with everything inside them: they run script, load documents, or hold
// markup that another parser (SVG, MathML, form controls) reads differently.
constexpr std::array<std::string_view, 11> dropped_with_content = {
    "script", "style", "template", "noscript", "iframe", "object", "embed", "svg", "math", "textarea", "select"};

// Text formatting, headings, lists, tables, links, images, video and audio with their
// sources, figures and details.
constexpr std::array<std::string_view, 60> kept_tags = {
    "p",       "br",      "hr",      "div",    "span",   "section", "blockquote", "pre",     "code",   "b",
    "strong",  "i",       "em",      "u",      "s",      "strike",  "del",        "ins",     "mark",   "small",
    "sub",     "sup",     "abbr",    "cite",   "q",      "kbd",     "samp",       "var",     "h1",     "h2",
    "h3",      "h4",      "h5",      "h6",     "ul",     "ol",      "li",         "dl",      "dt",     "dd",
    "table",   "caption", "colgroup", "col",   "thead",  "tbody",   "tfoot",      "tr",      "th",     "td",
    "a",       "img",     "video",   "audio",  "source", "figure",  "figcaption", "details", "summary", "wbr"};

constexpr std::array<std::string_view, 8> plain_attributes = {"class", "id",    "title",   "alt",
                                                             "width", "height", "colspan", "rowspan"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// data-* names that are plain words, so the rebuilt attribute reads back the same.
bool is_plain_data_name(std::string_view name) {
  if (name.size() < 6 || !name.starts_with("data-")) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool takes_src(std::string_view tag) { return tag == "img" || tag == "video" || tag == "audio" || tag == "source"; }

// The value as a browser's URL parser sees its scheme: without white space and controls.
std::string without_space_and_controls(std::string_view url) {
  std::string out;
  std::size_t i = 0;
  while (i < url.size()) {
    std::size_t start = i;
    char32_t c = shared::next_scalar(url, i);
    bool control = c <= 0x20 || (c >= 0x7f && c <= 0x9f);
    // Skipped in the middle as well as at the ends, so "java", a tab and "script:" join into one
    // scheme for is_safe_url to refuse.
    if (control || shared::is_white_space(c)) continue;
    out.append(url.substr(start, i - start));
  }
  return out;
}

// The text is HTML source already, so '&' stays as written and references keep their meaning. A
// '<' the walker read as text must be escaped, since removing a tag can join it to what follows:
// "<<x>b>" would come out as "<b>" and instead gives "&lt;b>".
void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else out += c;
  }
}

std::optional<std::string_view> kept_attribute_value(std::string_view tag, const TagAttribute& attribute) {
  const std::string& name = attribute.name;
  if (listed(plain_attributes, name) || is_plain_data_name(name)) return attribute.value;
  if (name == "href" && tag == "a" && is_safe_url(attribute.value, false)) return attribute.value;
  if (name == "src" && takes_src(tag) && is_safe_url(attribute.value, tag == "img")) return attribute.value;
  if (name == "style" && is_safe_style(attribute.value)) return attribute.value;
  return std::nullopt;
}

void append_start_tag(std::string& out, std::string_view html, const Markup& markup) {
  const std::string& name = markup.tag.name;
  out += '<';
  out += name;
  std::vector<std::string_view> seen;  // a browser takes the first of two same-named attributes
  for (const TagAttribute& attribute : tag_attributes(html, markup.begin)) {
    bool repeat = false;
    for (std::string_view s : seen) repeat = repeat || s == attribute.name;
    if (repeat) continue;
    // Noted before the value is judged, so a refused first attribute still shuts out a later one
    // of the same name.
    seen.push_back(attribute.name);
    auto value = kept_attribute_value(name, attribute);
    if (!value) continue;
    out += ' ';
    out += attribute.name;
    out += "=\"";
    append_escaped_attribute(out, *value);
    out += '"';
  }
  out += '>';
}

}  // namespace

bool is_safe_url(std::string_view url, bool image) {
  std::string cleaned = without_space_and_controls(url);
  // A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'. Anything else is
  // a relative reference.
  if (cleaned.empty() || !is_ascii_alpha(cleaned[0])) return true;
  std::size_t i = 1;
  while (i < cleaned.size() && (is_ascii_alpha(cleaned[i]) || (cleaned[i] >= '0' && cleaned[i] <= '9') ||
                                cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.')) {
    ++i;
  }
  // Without a ':' right after the run of scheme characters there is no scheme: "page.html?x=1:2"
  // stops at the '?' and is relative.
  if (i >= cleaned.size() || cleaned[i] != ':') return true;
  std::string lower = ascii_lowercase(cleaned);
  std::string_view scheme = std::string_view(lower).substr(0, i + 1);
  if (scheme == "http:" || scheme == "https:" || scheme == "mailto:") return true;
  // kept_attribute_value sets image only for src on an img, so a data: link or a data: video is
  // refused.
  if (!image || scheme != "data:") return false;
  for (std::string_view type : {"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/webp"}) {
    // The type must end here, so "data:image/pngx," is not taken for PNG.
    if (lower.starts_with(type) && lower.size() > type.size() && (lower[type.size()] == ';' || lower[type.size()] == ','))
      return true;
  }
  return false;
}

bool is_safe_style(std::string_view style) {
  // image-set() loads its quoted strings as URLs, like url() does.
  for (std::string_view word : {"url(", "expression", "@import", "image-set("}) {
    if (contains_ignoring_ascii_case(style, word)) return false;
  }
  // A CSS escape can spell a word without holding it, as "u\72l(" does for "url(", so a backslash
  // anywhere refuses the style.
  return style.find('\\') == std::string_view::npos;
}

std::string sanitize_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  MarkupWalker walker(html);
  std::size_t copied = 0;
  std::optional<OpenElement> dropping;  // an element that goes with its content
  while (auto markup = next_markup(walker)) {
    if (!dropping) append_text(out, html.substr(copied, markup->begin - copied));
    copied = markup->end;
    if (markup->kind != MarkupKind::tag) continue;
    const HtmlTag& tag = markup->tag;
    if (dropping) {
      // The end tag itself is swallowed as well. In "<svg><svg></svg>x</svg>y" the depth goes 1,
      // 2, 1, 0 and only y is written.
      if (dropping->ends_at(tag)) dropping.reset();
      continue;
    }
    if (listed(dropped_with_content, tag.name)) {
      // An end tag alone drops nothing after it. A '/' closes svg and math, but on the other names
      // it is ignored, so "<iframe/>" still opens.
      bool has_content = !tag.closing && !is_void_element(tag) &&
                         !(tag.self_closing && (tag.name == "svg" || tag.name == "math"));
      if (has_content) dropping = OpenElement{tag.name, 1, {}};
      continue;
    }
    // Only the tag goes; its content is still copied: "<font>x</font>" gives "x".
    if (!listed(kept_tags, tag.name)) continue;
    if (tag.closing) {
      if (!is_void_element(tag)) out += "</" + tag.name + ">";
      continue;
    }
    append_start_tag(out, html, *markup);
  }
  // A dropped element that is never closed takes the rest of the text with it.
  if (!dropping) append_text(out, html.substr(copied));
  return out;
}

}  // namespace kestu::html
